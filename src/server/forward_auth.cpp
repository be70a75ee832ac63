#include "server/forward_auth.hpp"

#include "http/query.hpp"
#include "http/reply.hpp"
#include "logging/logging.hpp"
#include "server/helpers.hpp"
#include "server/return_to.hpp"
#include "session/middleware.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "user/user.hpp"
#include "util/strings.hpp"

namespace server {
namespace {

// Percent-escapes everything but the unreserved characters of RFC 3986, so
// the target survives as one query value.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Browsers navigating to a page ask for HTML; scripts and API clients
// usually do not, and are better served by the 401.
bool AcceptsHTML(const http::Request& req) {
  for (std::string_view v : req.headers.Values("Accept")) {
    const std::string lower = util::ToLowerASCII(v);
    if (lower.find("text/html") != std::string::npos) return true;
  }
  return false;
}

std::string JoinRoles(const std::vector<std::string>& roles) {
  std::string out;
  for (const auto& r : roles) {
    if (!out.empty()) out += ',';
    out += r;
  }
  return out;
}

}  // namespace

std::optional<std::string> ForwardedReturnTo(const http::Request& req, const config::Config& cfg) {
  std::string_view proto = req.headers.Get("X-Forwarded-Proto");
  std::string_view host = req.headers.Get("X-Forwarded-Host");
  std::string_view uri = req.headers.Get("X-Forwarded-Uri");
  if (proto.empty() || host.empty() || !uri.starts_with('/')) return std::nullopt;
  std::string origin = util::ToLowerASCII(proto);
  origin += "://";
  origin += host;
  if (!cfg.webauthn_rp_origins.empty() &&
      util::EqualFoldASCII(origin, cfg.webauthn_rp_origins.front()))
    return AcceptReturnTo(uri, cfg.return_origins);
  return AcceptReturnTo(origin + std::string(uri), cfg.return_origins);
}

// The session is read as the session middleware reads it (one live read,
// nothing cached, so a revoked session is refused on the next request), with
// a deadline of its own: the proxy asks on every request and waits for the
// answer.
boost::asio::awaitable<ForwardAuthHandler::Outcome> ForwardAuthHandler::Decide(
    const http::Request& req, http::Response& res) const {
  postgres::QueryOptions opts;
  opts.deadline = std::chrono::steady_clock::now() + cfg.verify_timeout;
  session::Reading read = co_await session::Read(*sessions, req, res, cfg.session_hmac_key, *log,
                                                 cfg.cookie_domain, opts);
  // Whether the session lives is unknown: the cookie stays, and the proxy
  // passes an outage on instead of sending the person to sign in again.
  if (read.lookup == session::Lookup::kFailed) co_return Outcome::kUnavailable;
  if (read.lookup != session::Lookup::kLive || !session::Admitted(read.live->holder)) {
    co_return Outcome::kNoSession;
  }
  const session::Holder& holder = read.live->holder;
  // A group that cannot be read is no group: refused, never ignored.
  const http::QueryParam group = http::ReadQueryParam(req.raw_query, "group");
  if (group.state == http::QueryParam::State::kUnreadable) co_return Outcome::kForbidden;
  if (group.state == http::QueryParam::State::kValue &&
      std::find(holder.roles.begin(), holder.roles.end(), group.value) == holder.roles.end()) {
    co_return Outcome::kForbidden;
  }
  res.headers.Set("Remote-User", holder.username);
  res.headers.Set("Remote-Email", holder.email);
  res.headers.Set("Remote-Groups", JoinRoles(holder.roles));
  res.headers.Set("Remote-Name", holder.username);
  co_return Outcome::kAllowed;
}

// The outcome is taken into a variable first: g++ 12 miscompiles a co_await
// inside a switch condition.
boost::asio::awaitable<void> ForwardAuthHandler::Verify(http::Request& req,
                                                        http::Response& res) const {
  const Outcome outcome = co_await Decide(req, res);
  if (outcome == Outcome::kAllowed) {
    res.status = 200;
  } else if (outcome == Outcome::kForbidden) {
    WriteError(res, 403, "forbidden");
  } else if (outcome == Outcome::kUnavailable) {
    WriteUnavailable(res);
  } else {
    WriteError(res, 401, "unauthorized");
  }
}

boost::asio::awaitable<void> ForwardAuthHandler::Forward(http::Request& req,
                                                         http::Response& res) const {
  const Outcome outcome = co_await Decide(req, res);
  if (outcome == Outcome::kAllowed) {
    res.status = 200;
  } else if (outcome == Outcome::kForbidden) {
    WriteError(res, 403, "forbidden");
  } else if (outcome == Outcome::kUnavailable) {
    if (AcceptsHTML(req)) {
      WriteUnavailablePage(res);
    } else {
      WriteUnavailable(res);
    }
  } else if (auto target = ForwardedReturnTo(req, cfg); target && AcceptsHTML(req)) {
    http::Redirect(req, res,
                   cfg.webauthn_rp_origins.front() + "/login?return_to=" + QueryEscape(*target),
                   302);
  } else {
    WriteError(res, 401, "unauthorized");
  }
}

}  // namespace server
