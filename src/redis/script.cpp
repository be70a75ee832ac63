/*
 * Keeps a script's source with the hex SHA-1 of its exact bytes, the name by which Redis's EVALSHA
 * finds a cached script.
 */
#include <openssl/sha.h>

#include "redis/client.hpp"
#include "util/encoding.hpp"

namespace redis {

Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source_.data()), source_.size(), digest);
  sha1_ = util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace redis
