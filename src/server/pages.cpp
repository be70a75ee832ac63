/*
 * Fills embedded HTML files with per-request values and sends them under a matching
 * Content-Security-Policy. ServePageTo builds the standalone pages and ServeAppIndex the
 * application shell; both take a new nonce and put the same value in the markup and in the header,
 * as the browser runs inline scripts only when the two agree. AppShell decides between the shell,
 * the outage page and the login redirect from the session already attached to the request. Other
 * application files go out unchanged through ServeAppAsset.
 */
#include "server/pages.hpp"

#include "http/reply.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "server/helpers.hpp"
#include "server/web_assets.hpp"
#include "session/middleware.hpp"
#include "session/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/strings.hpp"

namespace server {
namespace {

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kNonceMarker = "__NONCE__";
constexpr std::string_view kUsernameMarker = "__USERNAME__";
constexpr std::string_view kSiteNameMarker = "__SITE_NAME__";
constexpr std::string_view kPagesScriptMarker = "__PAGES_JS__";
// Where a page begins: the head it shares with the others, up to and inside
// its style element, which the page goes on to fill and close.
constexpr std::string_view kHeadMarker = "__HEAD__";

// Copies the text between markers and puts the replacement in place of each. For "x=__NONCE__;"
// with "ab", the marker is found at 2, "x=" and "ab" are appended, the search resumes at 11 and
// the result is "x=ab;". Inserted text is not searched again in the same call. The marker must not
// be empty, or the search would never advance.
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

// A nonce is worth something only if it cannot be predicted or reused, hence 16 random bytes per
// page. A failure of the random source is passed on, and the callers answer 500.
util::Result<std::string> CspNonce() {
  auto bytes = util::RandomBytes(16);
  if (!bytes) return util::Fail(std::move(bytes.error()));
  return util::Base64Encode(*bytes);
}

// default-src 'none' blocks the kinds of load that are not listed. Scripts and styles need the
// nonce, even those from this origin, and frame-ancestors 'none' keeps other sites from framing
// the page.
std::string PagePolicy(std::string_view nonce) {
  std::string n(nonce);
  return "default-src 'none'; script-src 'nonce-" + n + "'; style-src 'nonce-" + n +
         "'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'self'";
}

// Looser than PagePolicy in its script rule: the application loads script files from its own
// origin, which 'self' allows, and 'wasm-unsafe-eval' lets it compile WebAssembly without allowing
// eval of JavaScript.
std::string AppPolicy(std::string_view nonce) {
  std::string n(nonce);
  return "default-src 'none'; script-src 'nonce-" + n +
         "' 'self' 'wasm-unsafe-eval'; style-src "
         "'nonce-" +
         n +
         "'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
         "base-uri 'none'";
}

http::Handler ServePage(std::string file, std::string site_name) {
  return [file = std::move(file), site_name = std::move(site_name)](
             http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
    ServePageTo(res, file, site_name);
    co_return;
  };
}

void ServePageTo(http::Response& res, std::string_view file, std::string_view site_name) {
  auto page = WebFile(std::string(file));
  auto head = WebFile("head.html");
  auto shared = WebFile("pages.js");
  // All three files are required, even if the page lacks the marker for one of them.
  if (!page || !head || !shared) {
    WriteInternalError(res);
    return;
  }
  // The shared head and script go in first so that their own markers are
  // filled too.
  std::string body = ReplaceAll(*page, kHeadMarker, *head);
  body = ReplaceAll(body, kPagesScriptMarker, *shared);
  // A page without its nonce must not be sent.
  auto nonce = CspNonce();
  if (!nonce) {
    WriteInternalError(res);
    return;
  }
  body = ReplaceAll(body, kNonceMarker, *nonce);
  // Filled after the nonce, so that a site name containing the nonce marker stays plain text.
  // Escaping keeps markup in the name from becoming part of the page.
  body = ReplaceAll(body, kSiteNameMarker, util::EscapeHTML(site_name));
  SendHTML(res, PagePolicy(*nonce), std::move(body));
}

void ServeAppIndex(http::Response& res, std::string_view username, std::string_view site_name) {
  auto shell = WebFile("app/index.html");
  if (!shell) {
    WriteInternalError(res);
    return;
  }
  auto nonce = CspNonce();
  if (!nonce) {
    WriteInternalError(res);
    return;
  }
  std::string body = ReplaceAll(*shell, kNonceMarker, *nonce);
  body = ReplaceAll(body, kSiteNameMarker, util::EscapeHTML(site_name));
  // The username goes in last, so marker text inside it is not replaced by another pass.
  body = ReplaceAll(body, kUsernameMarker, util::EscapeHTML(username));
  SendHTML(res, AppPolicy(*nonce), std::move(body));
}

http::Handler ServeAppAsset(std::string file, std::string content_type) {
  return [path = "app/" + file, content_type = std::move(content_type)](
             http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
    auto data = WebFile(path);
    // The name is looked up on each request, so a file that does not exist shows up as a 404, not
    // when the route is built.
    if (!data) {
      http::NotFound(res);
      co_return;
    }
    res.headers.Set("Content-Type", content_type);
    res.status = 200;
    res.body.assign(data->data(), data->size());
  };
}

std::string ContentTypeFor(std::string_view name) {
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
  // The dot counts only after the last slash: "a.b/c" has no extension and gets the fallback type.
  // "app.min.JS" is looked up as ".js", as the last dot is used and case is ignored.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string ext = util::ToLowerASCII(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::vector<std::string> AppAssetFiles() {
  std::vector<std::string> out;
  for (std::string_view name : WebFileNames()) {
    // The index is left out because it must go through ServeAppIndex to have its markers filled.
    if (!name.starts_with("app/") || name == "app/index.html") continue;
    // Drops the four characters of "app/", which ServeAppAsset puts back in front.
    out.emplace_back(name.substr(4));
  }
  return out;
}

http::Handler AppShell(std::string site_name) {
  return [site_name = std::move(site_name)](http::Request& req,
                                            http::Response& res) -> boost::asio::awaitable<void> {
    // Checked before the holder: a failed lookup has not shown that the person is signed out, so
    // sending them to the login page would be misleading.
    if (session::LookupOf(req) == session::Lookup::kFailed) {
      WriteUnavailablePage(res);
      co_return;
    }
    // The account came with the session; only an active one gets the shell.
    if (const session::Holder* h = session::HolderFromContext(req);
        h != nullptr && session::Admitted(*h)) {
      ServeAppIndex(res, h->username, site_name);
      co_return;
    }
    // Reached without a session and also with an account that is not admitted. The redirect is
    // temporary, since the same address serves the shell after sign-in.
    http::Redirect(req, res, "/login", 302);
  };
}

}  // namespace server
