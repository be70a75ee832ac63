#include "http/request_id.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace http {
namespace {

// splitmix64: a bijection of the counter, so one thread's ids are distinct.
std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t Seed() {
  std::uint64_t s = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&s), sizeof s) != 1) {
    // Ids need not be secret, only unlikely to collide: the clock will do.
    s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return s;
}

}  // namespace

bool ValidRequestID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void NewRequestID(std::string& out) {
  thread_local std::uint64_t state = Seed();
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t v = Mix(state);
  static constexpr char kHex[] = "0123456789abcdef";
  out.resize(16);
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kHex[v & 0xf];
}

void TakeRequestID(std::string_view header_value, std::string& out) {
  if (ValidRequestID(header_value)) {
    out.assign(header_value);
  } else {
    NewRequestID(out);
  }
}

}  // namespace http
