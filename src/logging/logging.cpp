/*
 * Turns a level, a message and attributes into one JSON line and hands it to a writer. Log drops
 * records below the threshold, builds the line through Format before taking the mutex, and holds
 * the mutex only for the writer call, so formatting on one thread does not hold up another. New
 * chooses the threshold from the environment name, then lets an explicit level override it.
 */
#include "logging/logging.hpp"

#include <unistd.h>

#include <cerrno>

#include "logging/context.hpp"
#include "util/json_writer.hpp"

namespace logging {
namespace {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// A write may take only part of the line, so the loop drops what went out and sends the rest.
void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log write
    }
    line.remove_prefix(std::size_t(n));
  }
}

struct ValueWriter {
  util::JSONWriter& w;
  void operator()(const std::string& s) { w.String(s); }
  void operator()(std::int64_t v) { w.Int(v); }
  void operator()(bool v) { w.Bool(v); }
  void operator()(const util::Error& e) { w.String(e.text()); }
  void operator()(std::chrono::nanoseconds d) { w.Int(d.count()); }
  void operator()(util::Time t) { w.String(util::FormatRFC3339Local(t)); }
};

}  // namespace

Logger::Logger(Level min, Writer writer) : min_(min), writer_(std::move(writer)) {
  if (!writer_) writer_ = WriteStdout;
}

std::string Logger::Format(util::Time now, Level level, std::string_view msg, Attrs attrs) {
  util::JSONWriter w;
  w.BeginObject();
  w.Key("time");
  w.String(util::FormatRFC3339Local(now));
  w.Key("level");
  w.String(LevelName(level));
  w.Key("msg");
  w.String(msg);
  for (const Attr& a : attrs) {
    w.Key(a.key);
    std::visit(ValueWriter{w}, a.value);
  }
  // An installed but empty id comes back as null, so the field is left out then too.
  if (const std::string* id = CurrentRequestID()) {
    w.Key("request_id");
    w.String(*id);
  }
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) {
  if (!Enabled(level)) return;
  std::string line = Format(util::Clock::now(), level, msg, attrs);
  // The mutex is not recursive: a writer must not log through the same logger.
  std::lock_guard lock(mu_);
  writer_(line);
}

std::shared_ptr<Logger> New(std::string_view env, Logger::Writer writer) {
  return New(env, "", std::move(writer));
}

std::shared_ptr<Logger> New(std::string_view env, std::string_view level, Logger::Writer writer) {
  Level min = env == "dev" ? Level::Debug : Level::Info;
  // Text that names no level, such as "" or "INFO", parses to nothing and leaves the choice by env
  // standing.
  if (auto l = ParseLevel(level)) min = *l;
  return std::make_shared<Logger>(min, std::move(writer));
}

std::optional<Level> ParseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "info") return Level::Info;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return std::nullopt;
}

}  // namespace logging
