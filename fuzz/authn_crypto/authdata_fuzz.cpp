// Authenticator data parsing on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/attest/authdata.hpp"
#include "authn/cose/cose.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d =
      authn::attest::ParseAuthData(std::string_view(reinterpret_cast<const char*>(data), size));
  // The attested part is optional, so it is tested before its key bytes are read and passed on to
  // the COSE parser.
  if (d && d->attested) (void)authn::cose::ParseKey(d->attested->public_key);
  return 0;
}
