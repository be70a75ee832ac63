/*
 * Makes session identifiers, signs them and moves them in and out of the sid cookie. On the way
 * out SetCookie joins identifier and signature through CookieValue; on the way in IDFromRequest
 * reads the cookie and ParseCookie returns the identifier only if VerifyID accepts the signature.
 * Both directions compute the signature through MAC, which keeps one keyed OpenSSL context per
 * thread. Whether a session is still live is not decided here.
 */
#include "session/session.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "http/cookie.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace session {
namespace {

constexpr std::size_t kMACBytes = 32;

// An HMAC-SHA-256 context keyed with the last key its thread used. Every
// signed-in request checks its cookie: re-initialising a keyed context costs
// a fraction of building one per call (fetching the algorithm, hashing the
// key into the pads).
class KeyedMAC {
 public:
  KeyedMAC() = default;
  // The object owns a raw OpenSSL context that Drop frees, so a copy would free it a second time.
  KeyedMAC(const KeyedMAC&) = delete;
  KeyedMAC& operator=(const KeyedMAC&) = delete;
  ~KeyedMAC() { Drop(); }

  // The raw MAC of data under key; empty if OpenSSL fails.
  std::string Compute(std::string_view key, std::string_view data) {
    // OpenSSL wants non-null pointers even for empty inputs.
    static const unsigned char kEmpty = 0;
    bool ok = false;
    // key_ is set only after a successful init and is cleared together with ctx_, so a match means
    // that ctx_ really holds this key. Passing a null key then restarts the MAC with the key and
    // digest already in place.
    if (ctx_ != nullptr && key == key_) {
      ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;  // the same key again
    } else {
      Drop();
      EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      ctx_ = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
      // The new context holds its own reference to the algorithm, so this one can be released at
      // once; freeing null does nothing.
      EVP_MAC_free(mac);
      char digest[] = "SHA256";
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_end()};
      const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
      ok = ctx_ != nullptr && EVP_MAC_init(ctx_, k, key.size(), params) == 1;
      if (ok) key_.assign(key);
    }
    const auto* d = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    // After a failure the context is in an unknown state, so it is dropped and the next call
    // builds a fresh one.
    if (!ok || EVP_MAC_update(ctx_, d, data.size()) != 1 ||
        EVP_MAC_final(ctx_, out, &n, sizeof out) != 1) {
      Drop();
      return {};
    }
    return std::string(reinterpret_cast<const char*>(out), n);
  }

 private:
  void Drop() {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    // Wiped before clear(), which by itself would leave the key bytes in the buffer.
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
};

// The raw HMAC-SHA-256 of id under key.
std::string MAC(std::string_view id, std::string_view key) {
  // Compute changes the context, so threads cannot share one. A thread that alternates between two
  // keys rebuilds it on each call.
  thread_local KeyedMAC mac;
  return mac.Compute(key, id);
}

}  // namespace

util::Result<std::string> GenerateID() {
  auto bytes = util::RandomBytes(SessionIDBytes);
  if (!bytes) return util::Fail(std::move(bytes.error()));
  return util::HexEncode(*bytes);
}

std::string Sign(std::string_view id, std::string_view key) {
  return util::HexEncode(MAC(id, key));
}

bool VerifyID(std::string_view id, std::string_view sig, std::string_view key) {
  std::optional<std::string> got = util::HexDecode(sig);
  if (!got) return false;
  const std::string want = MAC(id, key);
  // MAC returns an empty string when OpenSSL fails, and this check turns that into a refusal. It
  // also keeps the comparison below within both buffers.
  if (got->size() != kMACBytes || want.size() != kMACBytes) return false;
  return CRYPTO_memcmp(got->data(), want.data(), kMACBytes) == 0;
}

std::string CookieValue(std::string_view id, std::string_view key) {
  std::string out(id);
  out += '.';
  out += Sign(id, key);
  return out;
}

util::Result<std::string> ParseCookie(std::string_view value, std::string_view key) {
  // Splits at the first dot: "ab.cd.ef" gives the identifier "ab" and the signature "cd.ef", which
  // is not hex and is refused. Generated identifiers are hex, so they hold no dot themselves.
  const std::size_t dot = value.find('.');
  if (dot == std::string_view::npos) return util::Fail(ErrNoSession);
  std::string_view id = value.substr(0, dot);
  if (!VerifyID(id, value.substr(dot + 1), key)) return util::Fail(ErrInvalidSignature);
  return std::string(id);
}

namespace {

// "; Domain=" + domain, or nothing for a host-only cookie.
std::string DomainAttr(std::string_view domain) {
  if (domain.empty()) return {};
  std::string a = "; Domain=";
  a += domain;
  return a;
}

}  // namespace

void SetCookie(http::Response& res, std::string_view id, std::string_view key, bool secure,
               util::Time expires, std::string_view domain) {
  std::string c = "sid=";
  c += CookieValue(id, key);
  c += "; Path=/";
  c += DomainAttr(domain);
  c += "; Expires=";
  c += util::FormatHTTPDate(expires);
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  res.headers.Add("Set-Cookie", std::move(c));
}

void ClearCookie(http::Response& res, std::string_view domain) {
  // Browsers identify a cookie by name, domain and path, so Path must stay equal to the one in
  // SetCookie as well, or the old cookie would remain.
  res.headers.Add("Set-Cookie", "sid=; Path=/" + DomainAttr(domain) +
                                    "; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

util::Result<std::string> IDFromRequest(const http::Request& req, std::string_view key) {
  std::optional<std::string> value = http::ReadCookie(req, CookieName);
  if (!value) return util::Fail(ErrNoSession);
  return ParseCookie(*value, key);
}

std::string LogHash(std::string_view id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  // 8 of the 32 digest bytes give the 16 hex characters.
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace session
