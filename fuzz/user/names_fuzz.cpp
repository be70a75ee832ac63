// E-mail normalisation and the username rule on arbitrary bytes, as request
// bodies deliver them: no crash, valid UTF-8 out, and a passing username is
// plain ASCII of the allowed length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "user/names.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string email = user::NormalizeEmail(in);
  if (!util::IsValidUTF8(email)) std::abort();
  if (user::NormalizeEmail(email) != email) std::abort();
  if (!util::IsValidUTF8(user::NormalizeUsernameCI(in))) std::abort();

  if (user::ValidateUsername(in).has_value()) {
    if (size < user::kUsernameMinLen || size > user::kUsernameMaxLen) std::abort();
    for (char c : in) {
      if (static_cast<unsigned char>(c) >= 0x80) std::abort();
    }
  }
  return 0;
}
