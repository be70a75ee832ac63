/*
 * Writes times and durations as text and reads durations back. The three time formatters share
 * SplitTime, which yields calendar fields and a fraction that is not negative. FormatDuration and
 * ParseDuration work on an unsigned magnitude and keep the sign apart, because the lowest int64
 * has no positive counterpart.
 */
#include "util/timefmt.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace util {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Split {
  std::tm tm{};
  long nanos = 0;  // 0..999999999
};

// Splits t into calendar fields (UTC or local) and the nanosecond fraction.
Split SplitTime(Time t, bool utc) {
  auto ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000;
  long frac = long(ns % 1'000'000'000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns first gives 0 s and
  // -1 ns, then -1 s and 999999999 ns, which is 23:59:59.999999999 on the last day of 1969.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  Split s;
  s.nanos = frac;
  if (utc) {
    gmtime_r(&tt, &s.tm);
  } else {
    localtime_r(&tt, &s.tm);
  }
  return s;
}

// ".123" for 123000000 ns; empty when the fraction is zero.
std::string Fraction(long nanos) {
  if (nanos == 0) return {};
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// Writes v/10^prec's fractional digits without trailing zeros, Go style.
std::string FracDigits(std::uint64_t& v, int prec) {
  // Digits come off the low end, so zeros met before the first non-zero digit are the trailing
  // ones and are dropped. v is left holding the whole part: 1500000 with prec 6 returns ".5" and
  // leaves 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : std::string();
}

}  // namespace

std::string FormatRFC3339(Time t, bool utc) {
  Split s = SplitTime(t, utc);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", s.tm.tm_year + 1900,
                                s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min,
                                s.tm.tm_sec, Fraction(s.nanos));
  // tm_gmtoff is in seconds east of UTC. A local zone with offset zero is also written "Z".
  long off = utc ? 0 : s.tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is removed before dividing so that both parts stay positive: -12600 gives 3 and 30,
  // written "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatHTTPDate(Time t) {
  Split s = SplitTime(t, true);
  // Day and month names come from the fixed tables, so the locale cannot change a header.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[s.tm.tm_wday],
                     s.tm.tm_mday, kMonths[s.tm.tm_mon], s.tm.tm_year + 1900, s.tm.tm_hour,
                     s.tm.tm_min, s.tm.tm_sec);
}

std::string FormatLogPrefix(Time t) {
  Split s = SplitTime(t, false);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", s.tm.tm_year + 1900,
                     s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned subtraction wraps to the magnitude even for the lowest int64, where negating n itself
  // would overflow.
  std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    const char* unit;
    int prec;
    if (u < 1'000ULL) {
      unit = "ns";
      prec = 0;
    } else if (u < 1'000'000ULL) {
      unit = "\u00b5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    // FracDigits also cuts u down to the whole part, so it must run before u is printed.
    std::string frac = FracDigits(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // After the fraction is cut off, u counts seconds and is divided down: 125 gives 5 s, then 2
    // m, so "2m5s". Once a larger unit is present the smaller ones are written even when zero, as
    // in "1h0m0s".
    std::string frac = FracDigits(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // 2^63 is the magnitude of the lowest int64 and one more than the highest. It is allowed until
  // the sign is applied at the end.
  constexpr std::uint64_t kMax = std::uint64_t(1) << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return std::nullopt;
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before the multiplication, so v * 10 plus a digit cannot wrap around 64 bits.
      if (v > (kMax - 1) / 10) return std::nullopt;  // overflow
      v = v * 10 + std::uint64_t(s[i] - '0');
      if (v > kMax) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part: digits beyond what fits are ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + std::uint64_t(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        // f and scale grow together so that f / scale is the fraction. For "1.5h" f is 5 and scale
        // 10, which later adds 5 * (3.6e12 / 10) = 1.8e12 ns to the 3.6e12 of the whole hour.
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return std::nullopt;
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0) return std::nullopt;
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    // Microseconds may be spelled with the micro sign U+00B5 or the Greek letter mu U+03BC, which
    // look alike but differ in bytes.
    std::uint64_t unit;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\u00b5s" || u == "\u03bcs")
      unit = 1'000;
    else if (u == "ms")
      unit = 1'000'000;
    else if (u == "s")
      unit = 1'000'000'000ULL;
    else if (u == "m")
      unit = 60'000'000'000ULL;
    else if (u == "h")
      unit = 3'600'000'000'000ULL;
    else
      return std::nullopt;
    if (v > kMax / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      v += std::uint64_t(double(f) * (double(unit) / scale));
      if (v > kMax) return std::nullopt;
    }
    total += v;
    if (total > kMax) return std::nullopt;
  }
  // Subtracting one before the conversion and one after reaches the lowest int64 without overflow.
  // For "-0s" total - 1 wraps, converts to -1, and the result is 0.
  if (neg) return std::chrono::nanoseconds(-std::int64_t(total - 1) - 1);
  if (total > kMax - 1) return std::nullopt;
  return std::chrono::nanoseconds(std::int64_t(total));
}

}  // namespace util
