// COSE key parsing, then a verification with the parsed key. The input's
// first byte gives the length of the signature taken from the input's end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/cose/cose.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t sig_len = data[0] < in.size() ? data[0] : in.size();
  const std::string_view sig = in.substr(in.size() - sig_len);
  const std::string_view key_bytes = in.substr(0, in.size() - sig_len);
  auto key = authn::cose::ParseKey(key_bytes);
  if (key) (void)authn::cose::Verify(*key, key_bytes, sig);
  return 0;
}
