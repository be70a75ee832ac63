/*
 * Decodes the big-endian bytes of a TPM public area or attestation into plain structs for
 * VerifyTPM. A single Cursor walks the input in field order, and its failure flag stays set, so
 * the parsers can read several fields and test it afterwards. Both parsers also demand that the
 * input ends where the structure does. Apart from the key type and the attestation type, values
 * are not judged here; comparing them with the credential is left to the caller.
 */
#include "authn/attest/tpm.hpp"

namespace authn::attest::tpm {
namespace {

// Big-endian cursor over a marshalled TPM structure.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  bool done() const { return data_.empty(); }

  std::uint64_t Uint(std::size_t width) {
    // After one short read, later reads return 0 and take nothing, so a parser may test ok() once
    // after a run of fields.
    if (!ok_ || data_.size() < width) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    // Bytes 80 17 give 0x8017. With a width above 8 the earliest bytes are shifted out, which does
    // not matter to ParseAttest: it uses the 17-byte read only to skip.
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[i]);
    data_.remove_prefix(width);
    return v;
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Uint(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Uint(4)); }

  // A TPM2B: 16-bit size, then that many bytes.
  std::string Sized() {
    const std::size_t n = U16();
    if (!ok_ || data_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string out(data_.substr(0, n));
    data_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view data_;
  bool ok_ = true;
};

// TPMT_SYM_DEF_OBJECT: an algorithm, then key bits and mode unless NULL.
void SkipSymmetric(Cursor& c) {
  if (c.U16() != kAlgNull) c.Uint(4);
}

// TPMT_RSA_SCHEME, TPMT_ECC_SCHEME, TPMT_KDF_SCHEME: a scheme, then its hash
// (and for ECDAA a count) unless NULL.
void SkipScheme(Cursor& c) {
  const std::uint16_t scheme = c.U16();
  if (scheme == kAlgNull) return;
  c.U16();
  if (scheme == kAlgECDAA) c.U16();
}

}  // namespace

util::Result<Public> ParsePublic(std::string_view raw) {
  Cursor c(raw);
  Public p;
  p.type = c.U16();
  p.name_alg = c.U16();
  p.object_attributes = c.U32();
  c.Sized();  // authPolicy
  // Tested before the type is looked at, so short input is reported as truncated and not as an
  // unsupported key type.
  if (!c.ok()) return util::Fail("pubArea: truncated");
  if (p.type == kAlgRSA) {
    SkipSymmetric(c);
    SkipScheme(c);
    p.rsa_key_bits = c.U16();
    p.rsa_exponent = c.U32();
    p.rsa_n = c.Sized();
  } else if (p.type == kAlgECC) {
    SkipSymmetric(c);
    SkipScheme(c);
    p.ecc_curve = c.U16();
    SkipScheme(c);  // kdf
    p.ecc_x = c.Sized();
    p.ecc_y = c.Sized();
  } else {
    return util::Fail("pubArea: unsupported key type");
  }
  if (!c.ok()) return util::Fail("pubArea: truncated");
  if (!c.done()) return util::Fail("pubArea: trailing bytes");
  return p;
}

util::Result<Attest> ParseAttest(std::string_view raw) {
  Cursor c(raw);
  Attest a;
  a.magic = c.U32();
  a.type = c.U16();
  a.qualified_signer = c.Sized();
  a.extra_data = c.Sized();
  c.Uint(8 + 4 + 4 + 1);  // clockInfo: clock, resetCount, restartCount, safe
  c.Uint(8);              // firmwareVersion
  if (!c.ok()) return util::Fail("certInfo: truncated");
  // What follows firmwareVersion depends on the type, so the type must be settled before the two
  // names are read.
  if (a.type != kSTAttestCertify) return util::Fail("certInfo: not a certification");
  a.name = c.Sized();
  a.qualified_name = c.Sized();
  if (!c.ok()) return util::Fail("certInfo: truncated");
  if (!c.done()) return util::Fail("certInfo: trailing bytes");
  return a;
}

}  // namespace authn::attest::tpm
