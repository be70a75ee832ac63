// Passkey sign-in started without an e-mail address: the browser offers the
// site's passkeys (autofill) and the chosen one names its account through its
// user handle, which loginFinish looks up.
#include "authn/challenge_store.hpp"
#include "authn/txn_id.hpp"
#include "logging/logging.hpp"
#include "server/auth.hpp"
#include "server/helpers.hpp"
#include "util/json_writer.hpp"

namespace server {

boost::asio::awaitable<void> authHandler::loginBeginDiscoverable(http::Request&,
                                                                 http::Response& res) const {
  auto start = authn->BeginDiscoverableLogin();
  if (!start) {
    log->Error("login: begin failed", {{"error", start.error()}});
    writeInternalError(res);
    co_return;
  }
  auto txn = authn::NewTxnID();
  if (!txn) {
    writeInternalError(res);
    co_return;
  }
  auto put = co_await authn->Challenges()->Put(std::string(authn::kKindLogin), *txn, start->state);
  if (!put) {
    log->Error("login: save challenge failed", {{"error", put.error()}});
    writeInternalError(res);
    co_return;
  }
  // No audit row: no account is named yet (the page asks on every visit);
  // the finish step records the outcome against the account.
  util::JSONWriter w;
  w.BeginObject();
  w.Key("options");
  w.Raw(authn::ToJSON(start->options));
  w.Key("txn_id");
  w.String(*txn);
  w.EndObject();
  writeJSON(res, 200, w.Take());
}

}  // namespace server
