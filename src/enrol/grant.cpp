/*
 * Keeps grants as expiring Redis entries whose key comes from the token's SHA-256 and whose value
 * is the account number in decimal. Issue writes such an entry and Check rebuilds the same key and
 * value to compare, so a change to either format must reach both.
 */
#include "enrol/grant.hpp"

#include <openssl/sha.h>

#include "redis/client.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace enrol {
namespace {

constexpr std::size_t kTokenBytes = 32;

std::string Key(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return "enrol:grant:" +
         util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool WellFormed(std::string_view token) {
  // Two hex digits per byte make 64 characters. Upper case is refused, since Issue hands out lower
  // case and the hash depends on the exact bytes.
  if (token.size() != 2 * kTokenBytes) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<util::Result<std::string>> GrantStore::Issue(std::int64_t user_id) const {
  auto bytes = util::RandomBytes(kTokenBytes);
  if (!bytes) co_return util::Fail(bytes.error().Wrap("issue grant"));
  std::string token = util::HexEncode(*bytes);
  auto set = co_await rdb_->SetEX(Key(token), std::to_string(user_id), kGrantTTL);
  if (!set) co_return util::Fail(set.error().Wrap("issue grant"));
  co_return token;
}

boost::asio::awaitable<util::Result<bool>> GrantStore::Check(std::string token,
                                                             std::int64_t user_id) const {
  if (!WellFormed(token)) co_return false;
  std::vector<std::string> args{"GET", Key(token)};
  auto r = co_await rdb_->Do(std::move(args));
  if (!r) co_return util::Fail(r.error().Wrap("check grant"));
  // Any reply other than a string equal to the account number is false, not an error: a grant
  // stored as "7" fails for account 8.
  co_return r->kind == redis::Reply::Kind::String && r->str == std::to_string(user_id);
}

}  // namespace enrol
