/*
 * Makes random setup tokens and hashes them; the digest is taken over the token's text as
 * presented, not over the 32 bytes behind its hex characters.
 */
#include "totp/setup_token.hpp"

#include <openssl/evp.h>

#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace totp {

util::Result<std::string> NewSetupToken() {
  auto bytes = util::RandomBytes(32);
  if (!bytes) return util::Fail(bytes.error().Wrap("setup token"));
  return util::HexEncode(*bytes);
}

std::string SetupTokenHash(std::string_view token) {
  // Store::BeginEnrolment turns an empty presented hash into NULL, which keeps no earlier secret.
  if (token.empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace totp
