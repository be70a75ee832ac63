// A small DER reader for the certificate extensions that attestation formats
// define (Android KeyDescription, Apple nonce, FIDO AAGUID). OpenSSL parses the
// certificates themselves; these extension bodies have no OpenSSL type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace authn::attest::der {

enum Class : std::uint8_t { kUniversal = 0, kApplication = 1, kContext = 2, kPrivate = 3 };

// Universal tag numbers used here.
inline constexpr std::uint32_t kBoolean = 1;
inline constexpr std::uint32_t kInteger = 2;
inline constexpr std::uint32_t kOctetString = 4;
inline constexpr std::uint32_t kNull = 5;
inline constexpr std::uint32_t kEnumerated = 10;
inline constexpr std::uint32_t kSequence = 16;
inline constexpr std::uint32_t kSet = 17;

struct TLV {
  Class cls = kUniversal;
  bool constructed = false;
  std::uint32_t tag = 0;
  std::string_view value;  // the contents octets

  bool Is(Class c, std::uint32_t t) const { return cls == c && tag == t; }
};

// Reads consecutive TLVs from a buffer. Definite lengths only; lengths must
// fit in the bytes left.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  util::Result<TLV> Next();
  // The next TLV, which must be universal `tag` (constructed for SEQUENCE/SET).
  util::Result<TLV> Expect(std::uint32_t tag);

 private:
  std::string_view data_;
};

// The one TLV that makes up all of `data`.
util::Result<TLV> ReadOnly(std::string_view data);

// INTEGER or ENUMERATED contents as a signed 64-bit value.
util::Result<std::int64_t> ToInt(const TLV& tlv);

}  // namespace authn::attest::der
