// The public pages, the protected application shell and its assets, all
// served from the built-in files. Every HTML reply gets a fresh nonce that
// its inline style and script elements carry and its Content-Security-Policy
// names, so no other inline code can run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "util/error.hpp"

namespace logging {
class Logger;
}
namespace user {
class Store;
}

namespace server {

// 16 random bytes in standard base64 (24 characters ending in "==").
util::Result<std::string> CspNonce();

// The policies of the two pages and of the application shell.
std::string PagePolicy(std::string_view nonce);
std::string AppPolicy(std::string_view nonce);

// GET handler of a page template under web/ (login.html, register.html): the
// page with web/pages.js in place of its __PAGES_JS__ marker, its __NONCE__
// markers filled, __SITE_NAME__ as the escaped site name, and the page
// policy. The request plays no part. A missing file is 500 "internal server
// error".
http::Handler ServePage(std::string file, std::string site_name);
// Writes such a page into res.
void ServePageTo(http::Response& res, std::string_view file, std::string_view site_name);

// Writes the application shell for username: __NONCE__ filled first, then
// __SITE_NAME__, then __USERNAME__ with the escaped name, so a name can never
// bring in a nonce.
void ServeAppIndex(http::Response& res, std::string_view username, std::string_view site_name);

// GET handler of an application file under web/app/, sent byte for byte with
// the given type; a missing file is the plain 404.
http::Handler ServeAppAsset(std::string file, std::string content_type);

// The content type of an application file by the extension of its name
// ("application/octet-stream" for an unknown one).
std::string ContentTypeFor(std::string_view name);

// The built-in application files other than the shell (web/app/index.html),
// each as its URL path under / and its file name under web/app/.
std::vector<std::string> AppAssetFiles();

// GET / and every unrouted GET path, behind the session middleware: the shell
// for the session's account when it is active, the outage page when the
// session could not be read, otherwise a 302 to /login.
http::Handler AppShell(std::string site_name);

}  // namespace server
