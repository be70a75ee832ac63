/*
 * Fills in a Response for plain-text errors and for redirects; nothing is sent from here. Both
 * replace the status and body but leave unrelated headers in place. Redirect turns a local
 * location into a rooted, cleaned path first, while one that names a scheme or host skips that
 * step.
 */
#include "http/reply.hpp"

#include <string>

#include "http/path.hpp"
#include "util/strings.hpp"

namespace http {

// An unlisted status gives an empty text, which would also leave the link in a redirect's body
// without words.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void WriteError(Response& res, int status, std::string_view message) {
  // A length set earlier for another body would no longer match the one written below.
  res.headers.Del("Content-Length");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body.assign(message);
  res.body.push_back('\n');
}

void NotFound(Response& res) { WriteError(res, 404, "404 page not found"); }

namespace {

// True when the reference names a scheme ("https:") or a host ("//host").
bool HasSchemeOrHost(std::string_view url) {
  if (url.starts_with("//")) return true;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    // The first character that cannot belong to a scheme decides: "mailto:x" stops at the colon
    // and is true, "/a:b" stops at the slash and is false. A colon in first place has no scheme
    // before it.
    return c == ':' && i > 0;
  }
  return false;
}

// Bytes from 0x80 up become %XX, so "é" in UTF-8 turns into "%C3%A9". ASCII passes unchanged, '%'
// included, so escapes already present are not encoded twice. The unsigned loop variable keeps
// both table indexes within 0 to 15.
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

void Redirect(const Request& req, Response& res, std::string_view location, int status) {
  std::string url(location);
  if (!HasSchemeOrHost(url)) {
    if (url.empty() || url[0] != '/') {
      // Relative reference: resolve against the directory of the request path.
      std::string_view old = req.path.empty() ? std::string_view("/") : req.path;
      // For the request path "/a/b" the directory is "/a/", so "c" becomes "/a/c". An empty
      // location leads to the directory itself.
      url.insert(0, old.substr(0, old.rfind('/') + 1));
    }
    std::string query;
    // The query is set aside during cleaning, because slashes and dots in it are data:
    // "?next=/x/../y" must come through unchanged.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Cleaning drops a final slash, so it is noted here and put back; the root already ends in one
    // and gets no second.
    bool trailing = url.ends_with('/');
    url = CleanSlashPath(url);
    if (trailing && !url.ends_with('/')) url.push_back('/');
    url += query;
  }
  // Taken before the type is set below, since the body test at the end needs to know what the
  // caller had set. A caller with its own Content-Type gets no generated body.
  const bool had_type = res.headers.Has("Content-Type");
  res.headers.Set("Location", HexEscapeNonASCII(url));
  // HEAD gets the same type as GET but no body; other methods get neither.
  if (!had_type && (req.method == "GET" || req.method == "HEAD")) {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  res.status = status;
  res.body.clear();
  if (!had_type && req.method == "GET") {
    // The address is escaped for HTML, as a quote in it would otherwise end the href attribute. It
    // is the form before the %XX step, so non-ASCII characters stay as they are in the link.
    res.body = "<a href=\"" + util::EscapeHTML(url) + "\">" + std::string(StatusText(status)) +
               "</a>.\n\n";
  }
}

}  // namespace http
