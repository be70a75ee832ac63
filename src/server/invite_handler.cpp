/*
 * Answers what a registration link stands for by trying its token as an invite first and as a
 * recovery link second. The second lookup, in RecoveryReply, runs when the invite store refuses
 * the token for a reason other than being used or expired. Both paths answer through JSONReply,
 * errors included, so the page can always parse the body.
 */
#include "server/invite_handler.hpp"

#include "http/query.hpp"
#include "invite/store.hpp"
#include "recovery/store.hpp"
#include "server/helpers.hpp"
#include "server/reply.hpp"

namespace server {
namespace {

void WriteJSONError(http::Response& res, int status, std::string_view message) {
  JSONReply().String("error", message).Write(res, status);
}

// A recovery link opens the same page: it answers with the account it is
// bound to, marked as a recovery.
boost::asio::awaitable<void> RecoveryReply(const recovery::Store& recoveries, std::string token,
                                           http::Response& res) {
  auto link = co_await recoveries.Validate(std::move(token));
  if (!link) {
    if (link.error().Is(recovery::ErrUsed)) {
      WriteJSONError(res, 410, "this recovery link has already been used");
    } else if (link.error().Is(recovery::ErrExpired)) {
      WriteJSONError(res, 410, "this recovery link has expired");
    } else if (link.error().Is(recovery::ErrDisabled)) {
      WriteJSONError(res, 403, "account disabled");
    } else {
      WriteJSONError(res, 404, "invite not found");
    }
    co_return;
  }
  // The "recovery" member tells the page the two kinds of link apart; the reply for an invite
  // leaves it out.
  JSONReply()
      .String("email", link->email)
      .Bool("recovery", true)
      .String("username", link->username)
      .Write(res, 200);
}

}  // namespace

http::Handler InviteHandler(std::shared_ptr<const invite::Store> invites,
                            std::shared_ptr<const recovery::Store> recoveries) {
  return [invites, recoveries](http::Request& req,
                               http::Response& res) -> boost::asio::awaitable<void> {
    // A missing token and an empty one are treated alike and get the 400 below.
    std::string token = http::QueryValue(req.raw_query, "token").value_or("");
    if (token.empty()) {
      WriteJSONError(res, 400, "token is required");
      co_return;
    }
    // The token is not moved here, because RecoveryReply may still need it.
    auto inv = co_await invites->Validate(token);
    if (!inv) {
      // A used or expired invite is a final answer, so its token is not tried as a recovery link.
      if (inv.error().Is(invite::ErrConsumed)) {
        WriteJSONError(res, 410, "this invite has already been used");
      } else if (inv.error().Is(invite::ErrExpired)) {
        WriteJSONError(res, 410, "this invite has expired");
      } else {
        co_await RecoveryReply(*recoveries, std::move(token), res);
      }
      co_return;
    }
    JSONReply().String("email", inv->email).String("username", inv->username).Write(res, 200);
  };
}

}  // namespace server
