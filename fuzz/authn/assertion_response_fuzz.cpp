// Assertion responses: JSON, base64url members, client data and authenticator data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)authn::ParseAssertionResponse(in);
  return 0;
}
