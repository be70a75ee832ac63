// The TOTP parameters every account uses. They are also written into the
// provisioning URI, so authenticator apps compute the same codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace totp {

inline constexpr std::string_view kAlgorithmName = "SHA1";  // HMAC-SHA1
inline constexpr int kDigits = 6;
inline constexpr std::chrono::seconds kPeriod{30};  // counted from the Unix epoch
inline constexpr std::size_t kSecretBytes = 20;     // 32 base32 characters

// The issuer the gateway writes into every provisioning URI.
inline constexpr std::string_view kIssuer = "Vantrel";

}  // namespace totp
