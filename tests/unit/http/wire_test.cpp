/*
 * Tests both directions of the HTTP/1.x wire format: ParseBuffered turns buffered bytes into a
 * Request, and WriteHead turns a Response into a status line and headers. Parsing ends in one of
 * four kinds, complete, need more, refused with a status, or body too large. Path cleaning and the
 * WantsClose check are covered too.
 */
#include "http/wire.hpp"

#include <gtest/gtest.h>

#include "http/path.hpp"

namespace http::wire {
namespace {

using Kind = ParseResult::Kind;

struct ParseCase {
  const char* name;
  std::string raw;
  Kind kind;
  // Stays 0 for outcomes other than kRefused, including kBodyTooLarge, and the loop checks that as
  // well.
  int refusal = 0;
};

TEST(ParseBuffered, OutcomeTable) {
  const std::string host = "Host: h\r\n";
  const ParseCase cases[] = {
      {"simple", "GET / HTTP/1.1\r\n" + host + "\r\n", Kind::kComplete},
      {"http/1.0 needs no host", "GET / HTTP/1.0\r\n\r\n", Kind::kComplete},
      {"partial header", "GET / HTTP/1.1\r\nHo", Kind::kNeedMore},
      {"garbage line", "GARBAGE\r\n\r\n", Kind::kRefused, 400},
      {"bad header line", "GET / HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n", Kind::kRefused, 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", Kind::kRefused, 400},
      {"truncated escape", "GET /a%4 HTTP/1.1\r\n" + host + "\r\n", Kind::kRefused, 400},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", Kind::kRefused, 400},
      {"relative target", "GET foo HTTP/1.1\r\n" + host + "\r\n", Kind::kRefused, 400},
      {"http/2 over 1.x framing", "GET / HTTP/2.0\r\n" + host + "\r\n", Kind::kRefused, 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", Kind::kRefused, 400},
      {"two hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", Kind::kRefused, 400},
      {"gzip coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n",
       Kind::kRefused, 501},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", Kind::kRefused,
       501},
      {"length and chunked",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       Kind::kRefused, 400},
      {"two lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n",
       Kind::kRefused, 400},
      {"unknown expectation", "POST / HTTP/1.1\r\n" + host + "Expect: magic\r\n\r\n",
       Kind::kRefused, 417},
      {"body at limit", "POST / HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n0123456789",
       Kind::kComplete},
      {"body over limit", "POST / HTTP/1.1\r\n" + host + "Content-Length: 11\r\n\r\n01234567890",
       Kind::kBodyTooLarge},
      {"chunked over limit",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n",
       Kind::kBodyTooLarge},
      {"bad chunk size", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       Kind::kRefused, 400},
      {"header over limit",
       "GET / HTTP/1.1\r\n" + host + "X: " + std::string(200, 'a') + "\r\n\r\n", Kind::kRefused,
       431},
      {"backslash in path", "GET /./\\evil.example HTTP/1.1\r\n" + host + "\r\n", Kind::kRefused,
       400},
      {"backslash in absolute-form path", "GET http://h/a\\b HTTP/1.1\r\n" + host + "\r\n",
       Kind::kRefused, 400},
      {"backslash in query only", "GET /a?b=\\ HTTP/1.1\r\n" + host + "\r\n", Kind::kComplete},
  };
  for (const ParseCase& c : cases) {
    Request req;
    // The limits are 128 bytes of header and 10 bytes of body. A body of exactly 10 passes; the
    // chunked case sends 6 + 5 = 11 bytes and is too large. The 200-byte X header alone exceeds
    // the first limit and gives 431.
    ParseResult r = ParseBuffered(c.raw, req, 128, 10);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.refusal.status, c.refusal) << c.name;
  }
}

TEST(ParseBuffered, HeaderFieldCountIsBounded) {
  auto request = [](int fields) {
    std::string raw = "GET / HTTP/1.1\r\nHost: h\r\n";
    // Counting starts at 1 because Host is already the first field, so the request holds exactly
    // the given number.
    for (int i = 1; i < fields; ++i) raw += "X: " + std::to_string(i) + "\r\n";
    return raw + "\r\n";
  };
  struct Case {
    int fields;
    Kind kind;
    int refusal;
  };
  // The 80000 fields take at most 10 bytes each, under the 1 MiB header limit, so this 431 comes
  // from the field count and not from the size.
  for (Case c :
       {Case{kMaxHeaderFields, Kind::kComplete, 0}, Case{kMaxHeaderFields + 1, Kind::kRefused, 431},
        Case{80000, Kind::kRefused, 431}}) {
    Request req;
    ParseResult r = ParseBuffered(request(c.fields), req, 1 << 20, 0);
    EXPECT_EQ(r.kind, c.kind) << c.fields;
    EXPECT_EQ(r.refusal.status, c.refusal) << c.fields;
    // A refused request must not have stored more fields than the cap either.
    EXPECT_LE(req.headers.size(), std::size_t(kMaxHeaderFields)) << c.fields;
  }
  // Trailer fields of a chunked body do not count.
  std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  for (int i = 0; i < 150; ++i) chunked += "T: 1\r\n";
  Request req;
  EXPECT_EQ(ParseBuffered(chunked + "\r\n", req, 1 << 20, 10).kind, Kind::kComplete);
}

TEST(ParseBuffered, FillsRequest) {
  Request req;
  const std::string raw =
      "POST /a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nX-Multi: 1\r\nx-multi: 2\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n"
      "GET /next HTTP/1.1\r\n";
  ParseResult r = ParseBuffered(raw, req, 1 << 20, 1 << 20);
  // An assertion, because r.consumed is meaningful for the substr below only when the request is
  // complete.
  ASSERT_EQ(r.kind, Kind::kComplete);
  EXPECT_EQ(raw.substr(r.consumed), "GET /next HTTP/1.1\r\n");  // pipelined rest left alone
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/a%20b/c?x=1&y=%20");
  EXPECT_EQ(req.raw_path, "/a%20b/c");
  // Only path is decoded; target, raw_path and raw_query keep their escapes as sent.
  EXPECT_EQ(req.path, "/a b/c");
  EXPECT_EQ(req.raw_query, "x=1&y=%20");
  // The version is major times ten plus minor, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
  EXPECT_EQ(req.version, 11);
  EXPECT_EQ(req.headers.Values("X-Multi"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(req.body, "Wikipedia");
  EXPECT_FALSE(req.headers.Has("X-Trailer"));  // trailers are not headers

  // In absolute form the scheme is matched without regard to case, and scheme, host and port are
  // left out of raw_path. The body limit of 0 does no harm to a request without a body.
  Request abs;
  ASSERT_EQ(
      ParseBuffered("GET HTTP://example.com:80/p?q HTTP/1.1\r\nHost: h\r\n\r\n", abs, 1024, 0).kind,
      Kind::kComplete);
  EXPECT_EQ(abs.raw_path, "/p");
  EXPECT_EQ(abs.raw_query, "q");
}

TEST(CleanPath, Forms) {
  // A trailing slash survives cleaning but a trailing dot does not leave one: "/a/b/..//" becomes
  // "/a/", while "/a/." becomes "/a". Three dots are an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},         {"/", "/"},           {"//", "/"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},
      {"/../..", "/"},   {"/a/..", "/"},       {"/a/../", "/"},
      {"a/b", "/a/b"},   {"/a/b/..//", "/a/"}, {"/.", "/"},
      {"/a/.", "/a"},    {"/...", "/..."},     {"/a/b", "/a/b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // IsCleanPath must agree with CleanPath: a path is clean exactly when cleaning leaves it
    // unchanged.
    EXPECT_EQ(IsCleanPath(in), CleanPath(in) == in) << in;
  }
}

Request Req(const char* method, int version = 11) {
  Request r;
  r.method = method;
  r.version = version;
  return r;
}

TEST(WriteHead, StatusHeadersAndBody) {
  Response res;
  res.headers.Set("Content-Type", "text/plain");
  res.headers.Set("Content-Length", "999");  // the server's own length wins
  res.body = "hi";
  std::string out;
  // The head goes to out and the body comes back as a view, so the two can be checked separately.
  std::string_view body = WriteHead(Req("GET"), res, "Mon, 02 Jan 2006 15:04:05 GMT", false, out);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(body, "hi");

  // HEAD: the same head, no body.
  body = WriteHead(Req("HEAD"), res, "D", true, out);
  // out holds just the second head, so WriteHead replaces earlier contents instead of appending.
  // The close argument adds the Connection line.
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(body, "");
}

TEST(WriteHead, SpecialCases) {
  std::string out;
  Response no_content;
  no_content.status = 204;
  no_content.body = "dropped";
  // A 204 reply carries neither body nor Content-Length, even when the handler filled the body.
  EXPECT_EQ(WriteHead(Req("GET"), no_content, "D", false, out), "");
  EXPECT_EQ(out, "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n");

  Response unsafe;
  unsafe.status = 299;
  // CR and LF each become a space, so the value cannot start a header line of its own.
  unsafe.headers.Add("Location", "/a\r\nSet-Cookie: evil=1");
  // A name with a space is not a valid token, and the whole field is dropped.
  unsafe.headers.Add("Bad Name", "x");
  // Dropped because the server frames the body itself with Content-Length.
  unsafe.headers.Add("Transfer-Encoding", "chunked");
  // HTTP/1.0 closes by default, so keeping the connection open has to be stated in the reply.
  WriteHead(Req("GET", 10), unsafe, "D", false, out);
  EXPECT_EQ(out,
            "HTTP/1.0 299 status code 299\r\nLocation: /a  Set-Cookie: evil=1\r\nDate: D\r\n"
            "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n");

  Response announced;  // a HEAD handler announcing the length it did not write
  // With an empty body the announced 42 is kept; in the test above, a HEAD reply with the body
  // "hi" had its 999 replaced by 2.
  announced.headers.Set("Content-Length", "42");
  WriteHead(Req("HEAD"), announced, "D", false, out);
  EXPECT_NE(out.find("Content-Length: 42\r\n"), std::string::npos);
}

TEST(WantsClose, FlagOrHeader) {
  Response res;
  EXPECT_FALSE(WantsClose(res));
  // Connection is a comma-separated list, and its tokens are matched without regard to case.
  res.headers.Set("Connection", "keep-alive, Close");
  EXPECT_TRUE(WantsClose(res));
  Response flagged;
  flagged.close = true;
  EXPECT_TRUE(WantsClose(flagged));
}

}  // namespace
}  // namespace http::wire
