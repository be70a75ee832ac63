// Attestation object parsing and statement verification on arbitrary bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "authn/attest/attest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto obj = authn::attest::ParseAttestationObject(in);
  if (!obj) return 0;
  // This constant and the fixed time below make the outcome depend on the input bytes alone, so a
  // failing input fails again when it is replayed.
  const std::string cdh(32, '\x01');
  const util::Time now{std::chrono::seconds(1'700'000'000)};
  (void)authn::attest::VerifyStatement(*obj, cdh, now);
  return 0;
}
