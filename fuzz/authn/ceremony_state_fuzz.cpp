// Ceremony states as read back from Redis; a decoded state encodes again and
// decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "authn/ceremony_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = authn::ParseCeremonyState(in);
  if (!s) return 0;
  auto again = authn::ParseCeremonyState(authn::ToJSON(*s));
  if (!again || *again != *s) std::abort();
  return 0;
}
