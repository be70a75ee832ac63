/*
 * Saves a started ceremony's state as JSON in Redis and hands it back to the finish call. Put and
 * Get must be given the same kind and transaction id, since Key derives the lookup name from the
 * two.
 */
#include "authn/challenge_store.hpp"

#include "redis/client.hpp"

namespace authn {

std::string ChallengeStore::Key(std::string_view kind, std::string_view txn_id) {
  std::string key = "webauthn:";
  key += kind;
  key += ':';
  key += txn_id;
  return key;
}

// Arguments are taken by value so that the coroutine frame owns them while it is suspended.
boost::asio::awaitable<util::Result<void>> ChallengeStore::Put(std::string kind, std::string txn_id,
                                                               CeremonyState state) const {
  auto r = co_await rdb_->SetEX(Key(kind, txn_id), ToJSON(state), ttl_);
  if (!r) co_return util::Fail(r.error().Wrap("redis set"));
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<CeremonyState>> ChallengeStore::Get(std::string kind,
                                                                        std::string txn_id) const {
  auto r = co_await rdb_->GetDel(Key(kind, txn_id));
  if (!r) co_return util::Fail(r.error().Wrap("redis getdel"));
  if (!r->has_value()) co_return util::Fail(ErrChallengeNotFound);
  // GETDEL has already removed the entry, so a state that fails to parse cannot be fetched again.
  auto state = ParseCeremonyState(**r);
  if (!state) co_return util::Fail(state.error().Wrap("unmarshal session"));
  co_return std::move(*state);
}

std::shared_ptr<ChallengeStore> NewChallengeStore(std::shared_ptr<redis::Client> rdb) {
  return std::make_shared<ChallengeStore>(std::move(rdb));
}

}  // namespace authn
