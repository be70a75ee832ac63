#include "server/pages.hpp"

#include <cctype>

#include "http/reply.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "server/helpers.hpp"
#include "server/web_assets.hpp"
#include "session/middleware.hpp"
#include "user/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace server {
namespace {

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kNonceMarker = "__NONCE__";
constexpr std::string_view kUsernameMarker = "__USERNAME__";
constexpr std::string_view kSiteNameMarker = "__SITE_NAME__";
constexpr std::string_view kPagesScriptMarker = "__PAGES_JS__";

std::string ReplaceAll(std::string_view text, std::string_view marker, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(marker, from)) != std::string_view::npos;
       from = at + marker.size()) {
    out.append(text, from, at - from);
    out += with;
  }
  out.append(text, from);
  return out;
}

void SendHTML(http::Response& res, std::string policy, std::string body) {
  res.headers.Set("Content-Security-Policy", std::move(policy));
  res.headers.Set("Content-Type", std::string(kHTML));
  res.status = 200;
  res.body = std::move(body);
}

}  // namespace

util::Result<std::string> cspNonce() {
  auto bytes = util::RandomBytes(16);
  if (!bytes) return util::Fail(std::move(bytes.error()));
  return util::Base64Encode(*bytes);
}

std::string pagePolicy(std::string_view nonce) {
  std::string n(nonce);
  return "default-src 'none'; script-src 'nonce-" + n + "'; style-src 'nonce-" + n +
         "'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'self'";
}

std::string appPolicy(std::string_view nonce) {
  std::string n(nonce);
  return "default-src 'none'; script-src 'nonce-" + n +
         "' 'self' 'wasm-unsafe-eval'; style-src "
         "'nonce-" +
         n +
         "'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
         "base-uri 'none'";
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

http::Handler servePage(std::string file, std::string site_name) {
  return [file = std::move(file), site_name = std::move(site_name)](
             http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
    servePageTo(res, file, site_name);
    co_return;
  };
}

void servePageTo(http::Response& res, std::string_view file, std::string_view site_name) {
  auto page = webFile(std::string(file));
  auto shared = webFile("pages.js");
  if (!page || !shared) {
    writeInternalError(res);
    return;
  }
  // The shared script goes in first so that its own markers are filled too.
  std::string body = ReplaceAll(*page, kPagesScriptMarker, *shared);
  // A page without its nonce must not be sent.
  auto nonce = cspNonce();
  if (!nonce) {
    writeInternalError(res);
    return;
  }
  body = ReplaceAll(body, kNonceMarker, *nonce);
  body = ReplaceAll(body, kSiteNameMarker, htmlEscape(site_name));
  SendHTML(res, pagePolicy(*nonce), std::move(body));
}

void serveAppIndex(http::Response& res, std::string_view username, std::string_view site_name) {
  auto shell = webFile("app/index.html");
  if (!shell) {
    writeInternalError(res);
    return;
  }
  auto nonce = cspNonce();
  if (!nonce) {
    writeInternalError(res);
    return;
  }
  std::string body = ReplaceAll(*shell, kNonceMarker, *nonce);
  body = ReplaceAll(body, kSiteNameMarker, htmlEscape(site_name));
  body = ReplaceAll(body, kUsernameMarker, htmlEscape(username));
  SendHTML(res, appPolicy(*nonce), std::move(body));
}

http::Handler serveAppAsset(std::string file, std::string content_type) {
  return [path = "app/" + file, content_type = std::move(content_type)](
             http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
    auto data = webFile(path);
    if (!data) {
      http::NotFound(res);
      co_return;
    }
    res.headers.Set("Content-Type", content_type);
    res.status = 200;
    res.body.assign(data->data(), data->size());
  };
}

std::string contentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".pdf", "application/pdf"},
      {".xml", "application/xml"},
  };
  const std::size_t dot = name.rfind('.');
  const std::size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::vector<std::string> appAssetFiles() {
  std::vector<std::string> out;
  for (std::string_view name : webFileNames()) {
    if (!name.starts_with("app/") || name == "app/index.html") continue;
    out.emplace_back(name.substr(4));
  }
  return out;
}

http::Handler index(std::shared_ptr<const user::Store> users, std::shared_ptr<logging::Logger> log,
                    std::string site_name) {
  return [users = std::move(users), log = std::move(log), site_name = std::move(site_name)](
             http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    if (session::LookupOf(req) == session::Lookup::kFailed) {
      writeUnavailablePage(res);
      co_return;
    }
    if (const session::Session* s = session::FromContext(req)) {
      const std::int64_t user_id = s->UserID;
      auto u = co_await users->Get(user_id);
      if (u) {
        serveAppIndex(res, u->username, site_name);
        co_return;
      }
      log->Error("user lookup failed", {{"error", u.error()}, {"user_id", user_id}});
      // An outage is not a missing account: sending the browser to the login
      // page would sign the person out for the length of a database blip.
      if (postgres::IsUnavailable(u.error())) {
        writeUnavailablePage(res);
        co_return;
      }
    }
    http::Redirect(req, res, "/login", 302);
  };
}

}  // namespace server
