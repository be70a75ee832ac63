/*
 * Converts between bytes and base32 text by shifting bits through an integer: encoding takes them
 * out five at a time, decoding gathers eight characters into 40 bits and cuts whole bytes from the
 * top. The encoder writes no padding while the decoder wants a multiple of 8 characters, so
 * encoded text decodes directly only at lengths such as 20 bytes, which give 32 characters.
 */
#include "totp/base32.hpp"

#include <cstdint>

namespace totp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // At most 12 bits are pending here; those already written shift out of the top, and the mask
    // below drops the rest.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 8 * 5);
  for (std::size_t group = 0; group < text.size(); group += 8) {
    std::string_view g = text.substr(group, 8);
    // Data characters in this group; padding may only close the last group.
    std::size_t data = g.find('=');
    if (data == std::string_view::npos) {
      data = 8;
    } else {
      if (group + 8 != text.size()) return std::nullopt;
      if (data != 2 && data != 4 && data != 5 && data != 7) return std::nullopt;
      for (std::size_t i = data; i < 8; ++i) {
        if (g[i] != '=') return std::nullopt;
      }
    }
    std::uint64_t buffer = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      int v = i < data ? DecodeChar(g[i]) : 0;
      if (v < 0) return std::nullopt;
      buffer = (buffer << 5) | std::uint64_t(v);
    }
    // 2, 4, 5, 7 or 8 characters carry 1, 2, 3, 4 or 5 whole bytes.
    std::size_t nbytes = data * 5 / 8;
    // Padding was shifted in as zeros, so the first byte is at bit 32 for a short group too:
    // "MY======" has 2 data characters, 10 bits, and gives the one byte "f".
    for (std::size_t i = 0; i < nbytes; ++i) {
      out.push_back(char((buffer >> (32 - 8 * i)) & 0xFF));
    }
  }
  return out;
}

}  // namespace totp
