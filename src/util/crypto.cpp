#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>

#include "util/encoding.hpp"

namespace util {
namespace {

Error RandomError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error(std::string("random: ") + buf);
}

// Every RAND_bytes call asks the kernel for the process id (OpenSSL's fork
// check), a system call per session id or challenge. Small requests are
// served from a per-thread block drawn from RAND_bytes instead; a fork
// discards every block, so parent and child never hand out the same bytes.
std::atomic<unsigned> fork_generation{0};

struct RandomBlock {
  static constexpr std::size_t kSize = 512;
  std::array<unsigned char, kSize> bytes;
  std::size_t used = kSize;
  unsigned generation = 0;

  ~RandomBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool TakeRandom(unsigned char* out, std::size_t n) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  thread_local RandomBlock block;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (block.generation != generation) {
    block.used = RandomBlock::kSize;
    block.generation = generation;
  }
  if (block.used + n > RandomBlock::kSize) {
    if (RAND_bytes(block.bytes.data(), int(RandomBlock::kSize)) != 1) return false;
    block.used = 0;
  }
  std::memcpy(out, block.bytes.data() + block.used, n);
  // Bytes handed out are not kept.
  OPENSSL_cleanse(block.bytes.data() + block.used, n);
  block.used += n;
  return true;
}

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = n <= RandomBlock::kSize / 4 ? TakeRandom(data, n) : RAND_bytes(data, int(n)) == 1;
  if (!ok) return Fail(RandomError());
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> NewUUIDv4() {
  auto raw = RandomBytes(16);
  if (!raw) return Fail(raw.error());
  std::string& b = *raw;
  b[6] = char((std::uint8_t(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = char((std::uint8_t(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace util
