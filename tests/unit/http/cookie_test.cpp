/*
 * Checks which value ReadCookie returns when a request holds several pairs, repeated headers,
 * quotes or characters it rejects. The table adds its headers in order to a fresh request per row,
 * and a second test stores the header under a lowercase name.
 */
#include "http/cookie.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

struct CookieCase {
  std::vector<const char*> headers;
  // nullopt means no usable cookie was found, while an empty string is a real value, as "sid="
  // shows.
  std::optional<std::string> want;
};

TEST(ReadCookie, FirstValidInHeaderOrder) {
  const CookieCase cases[] = {
      {{"sid=abc"}, "abc"},
      {{"a=1; sid=abc; sid=def"}, "abc"},
      {{"  a=1 ;  sid=abc  "}, "abc"},
      {{"sid=\"quoted\""}, "quoted"},
      {{"sid="}, ""},
      {{"sid=a b"}, "a b"},
      // Invalid values are skipped in favour of a later valid one.
      {{"sid=bad\\x; sid=good"}, "good"},
      {{"sid=\"", "sid=second-header"}, "second-header"},
      {{"sid=caf\xc3\xa9"}, std::nullopt},
      {{"sid=a\"b"}, std::nullopt},
      {{"sid=tab\there"}, std::nullopt},
      // Pieces whose name is not a token are skipped.
      {{"bad name=1; s(d=2; sid=ok"}, "ok"},
      {{"SID=upper"}, std::nullopt},
      {{"other=1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const CookieCase& c : cases) {
    Request req;
    std::string trace;
    for (const char* h : c.headers) {
      req.headers.Add("Cookie", h);
      // Brackets keep two separate headers distinguishable from one header holding both pairs.
      trace += std::string("[") + h + "]";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(ReadCookie(req, "sid"), c.want);
  }
}

TEST(ReadCookie, HeaderNameIsCaseInsensitive) {
  Request req;
  req.headers.Add("cookie", "sid=x");
  EXPECT_EQ(ReadCookie(req, "sid"), "x");
}

}  // namespace
}  // namespace http
