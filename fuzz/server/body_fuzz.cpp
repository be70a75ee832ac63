// JSON request bodies and query strings: arbitrary bytes must decode or be
// refused, never crash, and decoded text must be valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/query.hpp"
#include "server/body.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string email, code, raw;
  std::int64_t n = 0;
  auto r =
      server::DecodeBody(in, {server::TextField("email", &email), server::TextField("code", &code),
                              server::RawField("response", &raw), server::IntField("n", &n)});
  if (r && (!util::IsValidUTF8(email) || !util::IsValidUTF8(code))) std::abort();
  (void)http::QueryValue(in, "token");
  return 0;
}
