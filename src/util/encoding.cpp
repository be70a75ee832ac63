/*
 * Converts byte strings to and from hexadecimal, base64 and percent-escaped text. Both base64
 * encoders share Encode64 and differ in alphabet and padding; the base64 decoders strip padding
 * where their form allows it, then share Decode64 with one of two reverse tables. A decoder
 * returns nullopt at the first malformed piece, so partial output never reaches the caller.
 */
#include "util/encoding.hpp"

#include <array>
#include <cstdint>

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded data in the alphabet whose reverse table is given; the
// trailing bits of a partial group must be zero (canonical encoding).
std::optional<std::string> Decode64(std::string_view in, const std::array<int8_t, 256>& table) {
  // One character left over holds six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[std::uint8_t(c)];
    if (v < 0) return std::nullopt;
    // Older bits fall off the top of the unsigned value harmlessly, as at most the low 12 are
    // still unread.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // "QQ" leaves 1040 with 4 unread zero bits and yields 'A'; "QR" leaves 1041 and fails, so two
  // texts cannot decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Characters outside the alphabet, '=' included, stay -1; the unsigned cast keeps bytes above 127
// from giving a negative index.
std::array<int8_t, 256> Table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[std::uint8_t(alphabet[i])] = int8_t(i);
  return t;
}

// Not constexpr, so code in other files must not rely on these tables during its own static
// initialisation.
const std::array<int8_t, 256> kStdTable = Table(kStd);
const std::array<int8_t, 256> kURLTable = Table(kURL);

// Strips the padding of padded input; nullopt when the padding is wrong.
std::optional<std::string_view> StripPadding(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t n = in.size();
  if (n >= 1 && in[n - 1] == '=') --n;
  // At most two '=' are removed; in "A===" the third stays and Decode64 rejects it as outside the
  // alphabet.
  if (n >= 1 && in[n - 1] == '=' && n + 1 == in.size()) --n;
  return in.substr(0, n);
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return Encode64(bytes, kURL, false); }

std::optional<std::string> Base64Decode(std::string_view text) {
  auto body = StripPadding(text);
  if (!body) return std::nullopt;
  return Decode64(*body, kStdTable);
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  return Decode64(text, kURLTable);
}

// Folds the URL-safe characters into the standard alphabet, so one text may mix both.
std::optional<std::string> Base64AnyDecode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return Decode64(s, kStdTable);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: "%4" stops here with 2 >= 2, while "%41" passes and yields
    // 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigitValue(s[i + 1]);
    const int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; a decoded '%' is not examined again, so "%2541" gives "%41".
    i += 2;
  }
  return out;
}

}  // namespace util
