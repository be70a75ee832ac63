// JSON line logger: one object per record on standard output,
// {"time":...,"level":...,"msg":...,<attributes in the caller's order>}, and
// "request_id" last when the record is written while a request is handled
// (see logging/context.hpp). Safe for concurrent use; records never interleave.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace logging {

enum class Level { Debug, Info, Warn, Error };

// One attribute: text, integer, boolean, error (its text), duration (written
// as nanoseconds) or point in time (RFC 3339, local zone).
struct Attr {
  using Value = std::variant<std::string, std::int64_t, bool, util::Error, std::chrono::nanoseconds,
                             util::Time>;

  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T v)
      : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, util::Error v) : key(std::move(k)), value(std::move(v)) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  template <class Dur>
  Attr(std::string k, std::chrono::time_point<std::chrono::system_clock, Dur> v)
      : key(std::move(k)), value(std::chrono::time_point_cast<std::chrono::nanoseconds>(v)) {}

  std::string key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

class Logger {
 public:
  using Writer = std::function<void(std::string_view line)>;

  // min: the lowest level written. writer: receives each complete line
  // (with its line feed); standard output when empty.
  Logger(Level min, Writer writer);

  void Log(Level level, std::string_view msg, Attrs attrs = {});
  void Debug(std::string_view msg, Attrs attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) { Log(Level::Error, msg, attrs); }
  bool Enabled(Level level) const { return level >= min_; }

  // The record as it is written (without taking the lock); for tests.
  static std::string Format(util::Time now, Level level, std::string_view msg, Attrs attrs);

 private:
  Level min_;
  Writer writer_;
  std::mutex mu_;
};

// The process logger: DEBUG and up when env is exactly "dev", INFO and up otherwise.
std::shared_ptr<Logger> New(std::string_view env, Logger::Writer writer = {});
// The same with an explicit threshold ("debug", "info", "warn", "error"); an
// empty level keeps the rule by env.
std::shared_ptr<Logger> New(std::string_view env, std::string_view level,
                            Logger::Writer writer = {});

// The level named by text ("debug", "info", "warn", "error"), if any.
std::optional<Level> ParseLevel(std::string_view text);

}  // namespace logging
