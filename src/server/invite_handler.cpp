#include "server/invite_handler.hpp"

#include "http/query.hpp"
#include "invite/store.hpp"
#include "recovery/store.hpp"
#include "server/helpers.hpp"
#include "util/json_writer.hpp"

namespace server {
namespace {

void writeJSONError(http::Response& res, int status, std::string_view message) {
  util::JSONWriter w;
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  writeJSON(res, status, w.Take());
}

// A recovery link opens the same page: it answers with the account it is
// bound to, marked as a recovery.
boost::asio::awaitable<void> recoveryReply(const recovery::Store& recoveries, std::string token,
                                           http::Response& res) {
  auto link = co_await recoveries.Validate(std::move(token));
  if (!link) {
    if (link.error().Is(recovery::ErrUsed)) {
      writeJSONError(res, 410, "this recovery link has already been used");
    } else if (link.error().Is(recovery::ErrExpired)) {
      writeJSONError(res, 410, "this recovery link has expired");
    } else if (link.error().Is(recovery::ErrDisabled)) {
      writeJSONError(res, 403, "account disabled");
    } else {
      writeJSONError(res, 404, "invite not found");
    }
    co_return;
  }
  util::JSONWriter w;
  w.BeginObject();
  w.Key("email");
  w.String(link->email);
  w.Key("recovery");
  w.Bool(true);
  w.Key("username");
  w.String(link->username);
  w.EndObject();
  writeJSON(res, 200, w.Take());
}

}  // namespace

http::Handler inviteHandler(std::shared_ptr<const invite::Store> invites,
                            std::shared_ptr<const recovery::Store> recoveries) {
  return [invites, recoveries](http::Request& req,
                               http::Response& res) -> boost::asio::awaitable<void> {
    std::string token = http::QueryValue(req.raw_query, "token").value_or("");
    if (token.empty()) {
      writeJSONError(res, 400, "token is required");
      co_return;
    }
    auto inv = co_await invites->Validate(token);
    if (!inv) {
      if (inv.error().Is(invite::ErrConsumed)) {
        writeJSONError(res, 410, "this invite has already been used");
      } else if (inv.error().Is(invite::ErrExpired)) {
        writeJSONError(res, 410, "this invite has expired");
      } else {
        co_await recoveryReply(*recoveries, std::move(token), res);
      }
      co_return;
    }
    util::JSONWriter w;
    w.BeginObject();
    w.Key("email");
    w.String(inv->email);
    w.Key("username");
    w.String(inv->username);
    w.EndObject();
    writeJSON(res, 200, w.Take());
  };
}

}  // namespace server
