// TPMT_PUBLIC and TPMS_ATTEST parsing on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/attest/tpm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both parsers get the whole input, whatever the other one returns, so one set of seeds serves
  // both structures.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)authn::attest::tpm::ParsePublic(in);
  (void)authn::attest::tpm::ParseAttest(in);
  return 0;
}
