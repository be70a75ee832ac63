// Time and duration texts used in logs, replies, cookies and the command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// RFC 3339 with up to nine fractional digits, trailing zeros dropped:
// "2026-06-22T12:08:49.123456789+02:00"; in UTC the zone is written "Z".
std::string FormatRFC3339(Time t, bool utc);
inline std::string FormatRFC3339Local(Time t) { return FormatRFC3339(t, false); }
inline std::string FormatRFC3339UTC(Time t) { return FormatRFC3339(t, true); }

// IMF-fixdate for HTTP headers and cookies: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(Time t);

// Local "2006/01/02 15:04:05", the prefix of plain-text fatal lines.
std::string FormatLogPrefix(Time t);

// Durations for people: "45s", "2m5s", "1h0m0s", "168h0m0s", "1.5ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads "72h", "90m", "1h30m", "1.5h", "-1h", "0", "300ms" (units ns us µs ms s m h).
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace util
