// Secure random bytes and constant-time comparison (OpenSSL).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

// n bytes from the operating system's CSPRNG (RAND_bytes).
Result<std::string> RandomBytes(std::size_t n);

// True when a and b are equal; the time taken depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A random (version 4) UUID in its 36-character lower-case form.
Result<std::string> NewUUIDv4();

}  // namespace util
