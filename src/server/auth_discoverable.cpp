// Passkey sign-in started without an e-mail address: the browser offers the
// site's passkeys (autofill) and the chosen one names its account through its
// user handle, which LoginFinish looks up.
#include "authn/challenge_store.hpp"
#include "authn/txn_id.hpp"
#include "logging/logging.hpp"
#include "server/auth.hpp"
#include "server/helpers.hpp"
#include "server/reply.hpp"

namespace server {

boost::asio::awaitable<void> AuthHandler::LoginBeginDiscoverable(http::Request&,
                                                                 http::Response& res) const {
  auto start = deps_.authn->BeginDiscoverableLogin();
  if (!start) {
    FailInternal(*deps_.log, res, "login: begin failed", start.error());
    co_return;
  }
  // No audit row: no account is named yet (the page asks on every visit);
  // the finish step records the outcome against the account.
  std::string options = authn::ToJSON(start->options);
  co_await StartCeremony(res, authn::kKindLogin, std::move(start->state), std::move(options),
                         JSONReply(), "login");
}

}  // namespace server
