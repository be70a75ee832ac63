// Errors as values: a text with step prefixes, an optional identity (a fixed
// error value such as user::ErrNotFound) and an optional code (SQLSTATE).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// A fixed error value. Compare by identity: declare once per module as
// `inline const util::ErrorKind ErrNotFound{"user not found"};`
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A fixed error value; Is(kind) stays true through Wrap.
  Error(const ErrorKind& kind) : text_(kind.text), kind_(&kind) {}  // NOLINT: implicit on purpose
  Error(std::string text, std::string code) : text_(std::move(text)), code_(std::move(code)) {}

  const std::string& text() const { return text_; }
  // Machine-readable code of the cause, for example a PostgreSQL SQLSTATE.
  const std::string& code() const { return code_; }
  bool Is(const ErrorKind& kind) const { return kind_ == &kind; }
  const ErrorKind* kind() const { return kind_; }

  // Prefixes the step name: Wrap("get user") gives "get user: <text>".
  Error Wrap(std::string_view step) const& {
    Error e = *this;
    e.text_ = std::string(step) + ": " + text_;
    return e;
  }
  Error Wrap(std::string_view step) && {
    text_ = std::string(step) + ": " + text_;
    return std::move(*this);
  }

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::string code_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthands: `return util::Fail("parse dsn: " + why);`, `return util::Fail(ErrNotFound);`
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const char* text) {
  return std::unexpected<Error>(Error(std::string(text)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind) {
  return std::unexpected<Error>(Error(kind));
}

}  // namespace util
