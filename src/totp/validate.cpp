/*
 * Turns a stored base32 secret and a moment in time into six-digit codes and compares them with
 * the one typed in. ValidateStep does the work: it decodes the secret, derives the time step and
 * computes one code per candidate step, and the Validate overloads reduce its answer to yes or no.
 * No state is kept between calls, so refusing a repeated code is up to the caller.
 */
#include "totp/validate.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "totp/base32.hpp"
#include "totp/params.hpp"
#include "util/crypto.hpp"
#include "util/strings.hpp"

namespace totp {

namespace {

std::chrono::sys_seconds WallClock() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace

std::int64_t TimeStep(std::chrono::sys_seconds now) {
  const std::int64_t secs = now.time_since_epoch().count();
  const std::int64_t period = kPeriod.count();
  std::int64_t step = secs / period;
  // Division truncates toward zero: at -1 s, -1 / 30 is 0 with remainder -1, so the step is
  // corrected to -1.
  if (secs % period < 0) --step;  // floor for instants before the epoch
  return step;
}

std::string HOTP(std::string_view key, std::uint64_t counter) {
  unsigned char msg[8];
  // The HMAC message is the counter in big-endian order, so the lowest byte goes last.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  const unsigned char* done =
      HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &mac_len);
  if (done == nullptr || mac_len != 20) return {};  // matches no code

  // Dynamic truncation (RFC 4226 section 5.3).
  const int offset = mac[mac_len - 1] & 0x0F;
  // The offset is at most 15, so offset + 3 is at most 18 and stays inside the 20 bytes. Masking
  // the top bit leaves a 31-bit number.
  const std::uint32_t bin = (std::uint32_t(mac[offset] & 0x7F) << 24) |
                            (std::uint32_t(mac[offset + 1]) << 16) |
                            (std::uint32_t(mac[offset + 2]) << 8) | std::uint32_t(mac[offset + 3]);
  std::uint32_t value = bin % 1000000;

  std::string code(kDigits, '0');
  // Digits fill in from the right and the zeros in front stay: 4207 gives "004207".
  for (int i = kDigits - 1; i >= 0 && value > 0; --i) {
    code[i] = char('0' + value % 10);
    value /= 10;
  }
  return code;
}

std::optional<std::string> DecodeSecret(std::string_view secret) {
  std::string text(util::TrimSpace(secret));
  // Ten characters leave a remainder of 2, so six "=" complete the second group of eight.
  if (std::size_t r = text.size() % 8; r != 0) text.append(8 - r, '=');
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  auto key = Base32Decode(text);
  if (!key || key->empty()) return std::nullopt;
  return key;
}

std::optional<std::int64_t> ValidateStep(std::string_view code, std::string_view secret,
                                         std::chrono::sys_seconds now) {
  code = util::TrimSpace(code);
  if (code.size() != std::size_t(kDigits)) return std::nullopt;
  auto key = DecodeSecret(secret);
  if (!key) return std::nullopt;

  // At Unix second 59 the step is 1, so the codes of steps 1, 2 and 0 are tried.
  const std::int64_t t = TimeStep(now);
  // Current step first, then the next, then the previous one.
  for (std::int64_t step : {t, t + 1, t - 1}) {
    if (util::ConstantTimeEqual(HOTP(*key, static_cast<std::uint64_t>(step)), code)) return step;
  }
  return std::nullopt;
}

std::optional<std::int64_t> ValidateStep(std::string_view code, std::string_view secret) {
  return ValidateStep(code, secret, WallClock());
}

bool Validate(std::string_view code, std::string_view secret, std::chrono::sys_seconds now) {
  return ValidateStep(code, secret, now).has_value();
}

bool Validate(std::string_view code, std::string_view secret) {
  return Validate(code, secret, WallClock());
}

}  // namespace totp
