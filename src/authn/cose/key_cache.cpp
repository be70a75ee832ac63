// Decoded public keys kept per thread, keyed by their stored COSE bytes.
//
// Every sign-in decodes the credential's stored key; building the OpenSSL key
// object costs about half as much as the signature check itself. Each event
// loop runs on its own thread, so a thread-local table needs no lock, and an
// EVP_PKEY is only ever used by the thread that built it.
#include <string>
#include <unordered_map>

#include "authn/cose/cose.hpp"

namespace authn::cose {
namespace {

// Enough for every credential of a small site several times over; a full
// table drops one entry per insertion (some sign-ins then decode again).
constexpr std::size_t kMaxCachedKeys = 1024;

}  // namespace

util::Result<PublicKey> CachedKey(std::string_view cose_cbor) {
  thread_local std::unordered_map<std::string, PublicKey> keys;
  // Heterogeneous lookup needs C++20 transparent hashing for unordered_map,
  // which libstdc++ 12 lacks; one string copy is small next to a decode.
  std::string id(cose_cbor);
  if (auto it = keys.find(id); it != keys.end()) return it->second;
  auto key = ParseKey(cose_cbor);
  if (!key) return key;  // refusals are not kept: they are rare and cheap to repeat
  if (keys.size() >= kMaxCachedKeys) keys.erase(keys.begin());
  keys.emplace(std::move(id), *key);
  return key;
}

}  // namespace authn::cose
