// JSON request bodies and query strings: arbitrary bytes must decode or be
// refused, never crash, and decoded text must be valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/body.hpp"
#include "server/query.hpp"

namespace {

bool ValidUTF8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string email, code, raw;
  std::int64_t n = 0;
  auto r =
      server::DecodeBody(in, {server::TextField("email", &email), server::TextField("code", &code),
                              server::RawField("response", &raw), server::IntField("n", &n)});
  if (r && (!ValidUTF8(email) || !ValidUTF8(code))) std::abort();
  (void)server::queryValue(in, "token");
  return 0;
}
