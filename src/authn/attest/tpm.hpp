// TPM 2.0 structures of the "tpm" attestation format: TPMT_PUBLIC (pubArea)
// and TPMS_ATTEST (certInfo), big-endian as the TPM marshals them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace authn::attest::tpm {

// TPM_ALG_ID values.
inline constexpr std::uint16_t kAlgRSA = 0x0001;
inline constexpr std::uint16_t kAlgSHA1 = 0x0004;
inline constexpr std::uint16_t kAlgSHA256 = 0x000B;
inline constexpr std::uint16_t kAlgSHA384 = 0x000C;
inline constexpr std::uint16_t kAlgSHA512 = 0x000D;
inline constexpr std::uint16_t kAlgNull = 0x0010;
inline constexpr std::uint16_t kAlgECDAA = 0x001A;
inline constexpr std::uint16_t kAlgECC = 0x0023;

// TPM_ECC_CURVE values.
inline constexpr std::uint16_t kCurveP256 = 0x0003;
inline constexpr std::uint16_t kCurveP384 = 0x0004;
inline constexpr std::uint16_t kCurveP521 = 0x0005;

inline constexpr std::uint32_t kGeneratedValue = 0xff544347;  // TPM_GENERATED_VALUE
inline constexpr std::uint16_t kSTAttestCertify = 0x8017;     // TPM_ST_ATTEST_CERTIFY

struct Public {
  std::uint16_t type = 0;
  std::uint16_t name_alg = 0;
  std::uint32_t object_attributes = 0;
  // RSA parameters and unique.
  std::uint16_t rsa_key_bits = 0;
  std::uint32_t rsa_exponent = 0;  // 0 means the default 65537
  std::string rsa_n;
  // ECC parameters and unique.
  std::uint16_t ecc_curve = 0;
  std::string ecc_x, ecc_y;
};

// TPMT_PUBLIC of an RSA or ECC key, with nothing after it.
util::Result<Public> ParsePublic(std::string_view raw);

struct Attest {
  std::uint32_t magic = 0;
  std::uint16_t type = 0;
  std::string qualified_signer;
  std::string extra_data;
  // attested.certify
  std::string name;
  std::string qualified_name;
};

// TPMS_ATTEST of a certification (TPM_ST_ATTEST_CERTIFY), with nothing after it.
util::Result<Attest> ParseAttest(std::string_view raw);

}  // namespace authn::attest::tpm
