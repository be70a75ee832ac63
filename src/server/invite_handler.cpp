#include "server/invite_handler.hpp"

#include "server/helpers.hpp"
#include "server/query.hpp"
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

}  // namespace

http::Handler inviteHandler(std::shared_ptr<const invite::Store> invites) {
  return [invites](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    std::string token = queryValue(req.raw_query, "token").value_or("");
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
        writeJSONError(res, 404, "invite not found");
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
