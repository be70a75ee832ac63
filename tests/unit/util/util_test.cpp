/*
 * Checks the util helpers against fixed expectations: JSON text and the comma-placing writer, hex
 * and Base64 codecs, random bytes, time and duration text, white-space trimming, UTF-8 decoding,
 * name folding and retry waits. Most tests walk a table of input and expected result, many
 * printing the input on failure so the bad row can be found. The tests pass no data to one
 * another, but two act on the process itself: one forks a child to compare random draws, and one
 * changes the time zone and then unsets it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "util/backoff.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/json_writer.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"
#include "util/utf8.hpp"

namespace {

using namespace std::chrono_literals;

// The expected text includes the surrounding quotes. An invalid byte yields one replacement escape
// of its own, so the three-byte surrogate gives three. The control-character row passes its
// length, 3, because a plain C string would end at the NUL.
TEST(JSONString, EscapingTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    // Must start empty for each row, since the helper appends to what the string already holds.
    std::string out;
    util::AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// The calls never mention a comma: the writer has to place them itself, including after a nested
// container closes and before the next key.
TEST(JSONWriter, NestedContainersAndCommas) {
  util::JSONWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  // The largest unsigned 64-bit value, 2^64 - 1; going through a signed integer or a double would
  // change it.
  w.Uint(18446744073709551615ULL);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("b");
  // Raw text is written unquoted, yet still counts as the value belonging to key "b".
  w.Raw("[]");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":[-1,18446744073709551615,true,null,{}],"b":[]})");
}

TEST(Encoding, RoundTripsAndStrictness) {
  // Three binary bytes plus the six of " hello" make 9; the length is explicit because the first
  // byte is NUL.
  std::string bytes("\x00\xff\x10 hello", 9);
  EXPECT_EQ(util::HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(util::HexDecode("01AB").value(), "\x01\xab");
  EXPECT_FALSE(util::HexDecode("0g"));
  EXPECT_FALSE(util::HexDecode("abc"));
  EXPECT_EQ(util::Base64Encode("ab"), "YWI=");
  // The bits of fb ff split into 62, 63 and 60, which this alphabet writes as "-", "_" and "8". No
  // padding follows.
  EXPECT_EQ(util::Base64URLEncode("\xfb\xff"), "-_8");
  // Lengths 0 to 9 cover every remainder modulo 3, so padded Base64 is tried with no, one and two
  // "=" signs.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    std::string b = bytes.substr(0, n);
    EXPECT_EQ(util::Base64Decode(util::Base64Encode(b)).value(), b);
    EXPECT_EQ(util::Base64URLDecode(util::Base64URLEncode(b)).value(), b);
    EXPECT_EQ(util::Base64AnyDecode(util::Base64Encode(b)).value(), b);
    EXPECT_EQ(util::Base64AnyDecode(util::Base64URLEncode(b)).value(), b);
  }
  EXPECT_FALSE(util::Base64Decode("YWI"));      // padding missing
  // "W" is 010110: its top two bits finish the byte and the low four, 0110, are left over. The
  // accepted spelling of "a" is "YQ==", whose leftover bits are zero.
  EXPECT_FALSE(util::Base64Decode("YW=="));     // non-zero trailing bits? "YW" -> 'a' + bits
  EXPECT_FALSE(util::Base64URLDecode("YWI="));  // padding not allowed
  EXPECT_FALSE(util::Base64URLDecode("a+b"));   // wrong alphabet
  // One symbol carries six bits, too few for a byte.
  EXPECT_FALSE(util::Base64URLDecode("A"));
}

TEST(Crypto, RandomAndCompare) {
  auto a = util::RandomBytes(32), b = util::RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(util::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(util::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(util::ConstantTimeEqual("abc", "abcd"));
  auto u = util::NewUUIDv4();
  ASSERT_TRUE(u);
  ASSERT_EQ(u->size(), 36u);
  // Hyphens sit at 8, 13, 18 and 23, so index 14 opens the third group and holds the version.
  // Index 19 opens the fourth, where the variant bits 10xx allow only 8, 9, a or b.
  EXPECT_EQ((*u)[14], '4');
  EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
}

// Small draws come from a per-thread block: draws across several refills never
// repeat, and a forked child does not hand out the bytes its parent will.
TEST(Crypto, RandomBlocksAreNeverShared) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto r = util::RandomBytes(i % 2 == 0 ? 16 : 32);
    ASSERT_TRUE(r);
    EXPECT_TRUE(seen.insert(*r).second) << "draw " << i << " repeated";
  }
  ASSERT_TRUE(util::RandomBytes(8));  // the block is now part used

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child starts with a copy of the parent's memory, including any random bytes not yet handed
  // out.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports only through the pipe and its exit code. Leaving by _exit keeps it from
    // running the remaining tests or flushing output buffers copied from the parent.
    auto r = util::RandomBytes(32);
    const bool ok = r && write(fds[1], r->data(), r->size()) == ssize_t(r->size());
    _exit(ok ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing gives end of file instead
  // of a read that blocks forever.
  close(fds[1]);
  std::string from_child(32, '\0');
  ASSERT_EQ(read(fds[0], from_child.data(), from_child.size()), 32);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto mine = util::RandomBytes(32);
  ASSERT_TRUE(mine);
  EXPECT_NE(*mine, from_child);
}

TEST(Time, Formats) {
  // 2026-06-22T10:08:49.1234Z
  util::Time t{std::chrono::seconds(1782122929) + 123400000ns};
  EXPECT_EQ(util::FormatRFC3339UTC(t), "2026-06-22T10:08:49.1234Z");
  EXPECT_EQ(util::FormatRFC3339UTC(util::Time{std::chrono::seconds(1782122929)}),
            "2026-06-22T10:08:49Z");
  EXPECT_EQ(util::FormatHTTPDate(t), "Mon, 22 Jun 2026 10:08:49 GMT");
}

// Berlin is two hours ahead of UTC in June, so 10:08 becomes 12:08. The checks are EXPECT, which
// carries on after a failure, so the zone is reset either way.
TEST(Time, LocalZoneOffset) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  util::Time t{std::chrono::seconds(1782122929) + 5ns};
  EXPECT_EQ(util::FormatRFC3339Local(t), "2026-06-22T12:08:49.000000005+02:00");
  EXPECT_EQ(util::FormatLogPrefix(t), "2026/06/22 12:08:49");
  unsetenv("TZ");
  tzset();
}

TEST(Duration, FormatTable) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string out;
  } cases[] = {
      {0ns, "0s"},    {45s, "45s"},       {125s, "2m5s"},    {725s, "12m5s"},
      {1h, "1h0m0s"}, {168h, "168h0m0s"}, {1500us, "1.5ms"}, {1500ns, "1.5\u00b5s"},
      {7ns, "7ns"},   {1500ms, "1.5s"},   {-90s, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::FormatDuration(c.d), c.out);
}

// Zero is the only number accepted without a unit. The last row is about 3.6e22 ns, past the
// 9.2e18 limit of a signed 64-bit count, and must be refused rather than wrap.
TEST(Duration, ParseTable) {
  struct Case {
    std::string in;
    std::optional<std::chrono::nanoseconds> out;
  } cases[] = {
      {"72h", 72h},
      {"90m", 90min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-1h", -1h},
      {"+5s", 5s},
      {"0", 0ns},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {".5s", 500ms},
      {"5.s", 5s},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"h", std::nullopt},
      {"1d", std::nullopt},
      {"1h 2m", std::nullopt},
      {"-", std::nullopt},
      {".s", std::nullopt},
      {"9999999999h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::ParseDuration(c.in), c.out) << c.in;
}

TEST(Strings, TrimSpace) {
  EXPECT_EQ(util::TrimSpace(" \t\na b\r\n"), "a b");
  EXPECT_EQ(util::TrimSpace("\u00a0\u3000x\u2029"), "x");
  EXPECT_EQ(util::TrimSpace("\xe3\x80"), "\xe3\x80");  // truncated sequence kept
  EXPECT_EQ(util::TrimSpace("   "), "");
  // An ill-formed byte ends the trim; a four-byte character stays whole.
  EXPECT_EQ(util::TrimSpace("\xff \xf0\x9f\x98\x80\u3000\x85"), "\xff \xf0\x9f\x98\x80\u3000\x85");
  EXPECT_EQ(util::TrimSpace("\u2003\xf0\x9f\x98\x80\u2003"), "\xf0\x9f\x98\x80");
  EXPECT_TRUE(util::EqualFoldASCII("HTTP://A", "http://a"));
}

TEST(NextRune, RejectsMalformedSequencesOneByteAtATime) {
  struct Case {
    std::string in;
    std::size_t runes;  // code points read, invalid bytes one each
  };
  const Case cases[] = {
      {"\xc0\x80", 2},          // overlong NUL
      {"\xe0\x80\x80", 3},      // overlong
      {"\xed\xa0\x80", 3},      // surrogate
      {"\xf4\x90\x80\x80", 4},  // above U+10FFFF
      {"\xf0\x9f\x98", 3},      // truncated
      {"\xf0\x9f\x98\x80", 1},  // U+1F600
  };
  for (const Case& c : cases) {
    std::size_t n = 0;
    // The call advances pos while the loop header counts calls, so the loop ends only if even a
    // malformed byte moves pos forward.
    for (std::size_t pos = 0; pos < c.in.size(); ++n) util::NextRune(c.in, pos);
    EXPECT_EQ(n, c.runes) << testing::PrintToString(c.in);
  }
}

TEST(TextHelpers, PercentDecodeEscapeHTMLAndASCIILower) {
  EXPECT_EQ(util::PercentDecode("a%2Fb%2fc%25"), "a/b/c%");
  EXPECT_EQ(util::PercentDecode("%41+%"), std::nullopt);  // cut-off escape
  EXPECT_EQ(util::PercentDecode("%4g"), std::nullopt);
  EXPECT_EQ(util::EscapeHTML("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(util::ToLowerASCII("MiXeD-\xc3\x89"), "mixed-\xc3\x89");  // only ASCII letters
}

// Matching keys can differ in byte length: the KELVIN SIGN row has 14 bytes against 12. Literals
// are split after a hex escape because a following "e" would be read as another hex digit.
TEST(EqualFoldName, SimpleCaseFoldingOfASCIINames) {
  struct Case {
    std::string_view key, name;
    bool equal;
  };
  const Case cases[] = {
      {"Invite_Token", "invite_token", true},
      {"invite_to\xe2\x84\xaa"
       "en",
       "invite_token", true},  // KELVIN SIGN
      {"\xc5\xbf"
       "ecret",
       "Secret", true},  // LONG S
      {"invite_tokens", "invite_token", false},
      {"invite_toke", "invite_token", false},
      {"\xe2\x84\xaa", "s", false},
      {"email\xff", "email", false},
  };
  for (const Case& c : cases) EXPECT_EQ(util::EqualFoldName(c.key, c.name), c.equal) << c.key;
}

}  // namespace

// Each wait lies in the upper half of its step; steps double up to the cap.
TEST(Backoff, StepsDoubleUpToTheCap) {
  using std::chrono::milliseconds;
  // The step is 100 ms doubled failures - 1 times: 6 failures give 3200, while 7 would give 6400
  // and are held at 5000. The row with 1000 failures checks that the doubling does not overflow.
  struct Case {
    int failures;
    milliseconds step;
  };
  for (const Case& c : std::vector<Case>{{1, milliseconds(100)},
                                         {2, milliseconds(200)},
                                         {3, milliseconds(400)},
                                         {6, milliseconds(3200)},
                                         {7, milliseconds(5000)},
                                         {1000, milliseconds(5000)}}) {
    // Waits vary between calls, so the bounds are tried repeatedly; for 3 failures each must fall
    // within 200 to 400 ms.
    for (int draw = 0; draw < 50; ++draw) {
      const milliseconds d = util::Backoff(c.failures, milliseconds(100), milliseconds(5000));
      EXPECT_GE(d, c.step / 2) << c.failures;
      EXPECT_LE(d, c.step) << c.failures;
    }
  }
}
