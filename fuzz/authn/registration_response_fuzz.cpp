// Registration responses: JSON, base64url members, client data and the CBOR
// attestation object inside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = authn::ParseRegistrationResponse(in);
  if (r) {
    // A parsed response holds decoded parts that verification reads.
    (void)r->attestation.auth_data.attested->public_key.size();
  }
  return 0;
}
