/*
 * Splits authenticator data into its fields by walking a view from front to back. After the fixed
 * header, the flags decide which variable parts follow, and each part read is cut off the front of
 * `rest`, so the order of the steps is the order of the bytes. Whatever is left at the end is an
 * error.
 */
#include "authn/attest/authdata.hpp"

#include "authn/cose/cbor.hpp"

namespace authn::attest {
namespace {

constexpr std::size_t kHeaderLen = 32 + 1 + 4;  // rpIdHash, flags, signCount
constexpr std::size_t kAAGUIDLen = 16;
constexpr std::size_t kMaxCredentialIdLen = 1023;

// The top three bits of a CBOR item's first byte give its major type: 0xA5 >> 5 is 5, a map. The
// item must not be empty.
std::uint8_t MajorType(std::string_view item) {
  return static_cast<std::uint8_t>(static_cast<unsigned char>(item.front()) >> 5);
}

util::Result<AuthData> Parse(std::string_view raw) {
  if (raw.size() < kHeaderLen) return util::Fail("too short");
  AuthData d;
  d.raw.assign(raw);
  d.rp_id_hash.assign(raw.substr(0, 32));
  d.flags = static_cast<std::uint8_t>(raw[32]);
  d.up = (d.flags & kFlagUP) != 0;
  d.uv = (d.flags & kFlagUV) != 0;
  d.be = (d.flags & kFlagBE) != 0;
  d.bs = (d.flags & kFlagBS) != 0;
  d.at = (d.flags & kFlagAT) != 0;
  d.ed = (d.flags & kFlagED) != 0;
  // Big-endian, so 00 00 01 02 gives 258. The cast to unsigned char keeps a byte such as 0x80 from
  // being sign-extended over the higher bits.
  for (int i = 0; i < 4; ++i) {
    d.sign_count = (d.sign_count << 8) | static_cast<unsigned char>(raw[33 + i]);
  }
  std::string_view rest = raw.substr(kHeaderLen);

  if (d.at) {
    if (rest.size() < kAAGUIDLen + 2) return util::Fail("attested credential data truncated");
    AttestedCredential cred;
    cred.aaguid.assign(rest.substr(0, kAAGUIDLen));
    // The two length bytes follow the AAGUID, high byte first: 01 00 means 256. The size test
    // above makes both reads valid.
    const std::size_t id_len =
        (static_cast<std::size_t>(static_cast<unsigned char>(rest[16])) << 8) |
        static_cast<unsigned char>(rest[17]);
    rest.remove_prefix(kAAGUIDLen + 2);
    if (id_len > kMaxCredentialIdLen) return util::Fail("credential id longer than 1023 bytes");
    if (rest.size() < id_len) return util::Fail("credential id truncated");
    cred.credential_id.assign(rest.substr(0, id_len));
    rest.remove_prefix(id_len);
    if (rest.empty()) return util::Fail("credential public key missing");
    // The key has no length field of its own; ScanItem finds where its CBOR item ends, and so
    // where extensions may begin.
    auto key_len = cose::ScanItem(rest);
    if (!key_len) return std::unexpected(key_len.error().Wrap("credential public key"));
    if (MajorType(rest) != 5) return util::Fail("credential public key is not a map");
    cred.public_key.assign(rest.substr(0, *key_len));
    rest.remove_prefix(*key_len);
    d.attested = std::move(cred);
  }

  if (d.ed) {
    if (rest.empty()) return util::Fail("extensions missing");
    auto ext_len = cose::ScanItem(rest);
    if (!ext_len) return std::unexpected(ext_len.error().Wrap("extensions"));
    if (MajorType(rest) != 5) return util::Fail("extensions are not a map");
    d.extensions.assign(rest.substr(0, *ext_len));
    rest.remove_prefix(*ext_len);
  }

  if (!rest.empty()) return util::Fail("trailing bytes");
  return d;
}

}  // namespace

util::Result<AuthData> ParseAuthData(std::string_view raw) {
  auto d = Parse(raw);
  if (!d) return std::unexpected(d.error().Wrap("parse authenticator data"));
  return d;
}

}  // namespace authn::attest
