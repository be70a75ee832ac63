// Connection strings come from the environment: the pool-option scanner and
// libpq's parser must refuse anything without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "postgres/dsn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)postgres::StripPoolOptions(in);
  (void)postgres::ParseDSN(in);
  return 0;
}
