#include "server/body.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <limits>

#include "util/encoding.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace server {
namespace {

namespace bj = boost::json;

// Containers nested in one another, the top-level object included.
constexpr std::size_t kMaxDepth = 64;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of the escape "\uXXXX" at s[i], or -1 when none is there.
long EscapedUnit(std::string_view s, std::size_t i) {
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = util::HexDigitValue(s[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// The parser refuses escapes of unpaired UTF-16 surrogates; they read as
// U+FFFD, so each is rewritten to "\uFFFD" in a copy of the text. The escape
// keeps its length, so offsets stay those of the body. nullopt when there is
// nothing to rewrite.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view s) {
  std::optional<std::string> out;
  for (std::size_t i = s.find('\\'); i < s.size(); i = s.find('\\', i)) {
    const long unit = EscapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, \\ and \" included
      continue;
    }
    if (unit < 0xDC00) {
      const long low = EscapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(s);
    out->replace(i + 2, 4, "FFFD");
    i += 6;
  }
  return out;
}

// The text of one value in valid JSON starting at s[i]; i moves past it.
std::string_view SkipValue(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  if (s[i] == '{' || s[i] == '[' || s[i] == '"') {
    int depth = 0;
    do {
      const char c = s[i++];
      if (c == '"') {
        while (s[i] != '"') i += s[i] == '\\' ? 2 : 1;
        ++i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      }
    } while (depth > 0);
  } else {
    // A literal or a number runs to the next delimiter.
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsJSONSpace(s[i])) ++i;
  }
  return s.substr(start, i - start);
}

void SkipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
}

// The exact text of the value of the top-level object's member number
// `ordinal` (from 0), in text already known to be valid.
std::string_view MemberText(std::string_view s, std::size_t ordinal) {
  std::size_t i = s.find('{') + 1;
  for (std::size_t m = 0;; ++m) {
    SkipSpace(s, i);
    SkipValue(s, i);  // the name
    SkipSpace(s, i);
    ++i;  // ':'
    SkipSpace(s, i);
    std::string_view value = SkipValue(s, i);
    if (m == ordinal) return value;
    SkipSpace(s, i);
    ++i;  // ','
  }
}

const BodyField* FindField(const std::vector<BodyField>& fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.name == key) return &f;
  for (const auto& f : fields)
    if (util::EqualFoldName(key, f.name)) return &f;
  return nullptr;
}

// What the members of the top-level object hold for each field, kept apart
// from the fields until the whole text is known to be valid.
struct Staged {
  std::optional<std::string> text;
  std::optional<std::int64_t> integer;
  std::optional<std::size_t> raw_member;
};

// Events of the parser: member names and values directly inside the
// top-level object are taken, everything deeper is only counted.
class Collector {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit Collector(const std::vector<BodyField>& fields)
      : fields_(fields), staged_(fields.size()) {}

  const std::vector<Staged>& staged() const { return staged_; }
  bool type_error() const { return type_error_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    Value(Kind::kOther);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    Value(Kind::kOther);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ != 1) return true;
    buf_.append(s.data(), s.size());
    // Field names are ASCII: a name with invalid UTF-8 matches none as it is.
    field_ = FindField(fields_, buf_);
    buf_.clear();
    ++members_;
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1 && field_ != nullptr) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1 && field_ != nullptr) buf_.append(s.data(), s.size());
    Value(Kind::kString);
    buf_.clear();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code&) {
    int64_ = v;
    Value(Kind::kInt64);
    return true;
  }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) {
    Value(Kind::kOther);
    return true;
  }
  bool on_double(double, bj::string_view, bj::error_code&) {
    Value(Kind::kOther);
    return true;
  }
  bool on_bool(bool, bj::error_code&) {
    Value(Kind::kOther);
    return true;
  }
  bool on_null(bj::error_code&) {
    Value(Kind::kNull);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  enum class Kind { kString, kInt64, kNull, kOther };

  // A value begins; only one directly inside the top-level object counts.
  void Value(Kind kind) {
    if (depth_ != 1 || field_ == nullptr) return;
    Staged& slot = staged_[static_cast<std::size_t>(field_ - fields_.data())];
    switch (field_->kind) {
      case BodyField::Kind::Raw:
        slot.raw_member = members_ - 1;
        break;
      case BodyField::Kind::Text:
        if (kind == Kind::kString) {
          slot.text = util::IsValidUTF8(buf_) ? std::move(buf_) : util::SanitizeUTF8(buf_);
        } else if (kind != Kind::kNull) {
          type_error_ = true;
        }
        break;
      case BodyField::Kind::Int:
        if (kind == Kind::kInt64) {
          slot.integer = int64_;
        } else if (kind != Kind::kNull) {
          type_error_ = true;
        }
        break;
    }
    field_ = nullptr;
  }

  const std::vector<BodyField>& fields_;
  std::vector<Staged> staged_;
  std::size_t depth_ = 0;
  std::size_t members_ = 0;
  const BodyField* field_ = nullptr;  // the member whose value comes next
  std::string buf_;
  std::int64_t int64_ = 0;
  bool type_error_ = false;
};

}  // namespace

util::Result<void> DecodeBody(std::string_view body, const std::vector<BodyField>& fields) {
  std::size_t first = 0;
  SkipSpace(body, first);
  if (first == body.size()) return util::Fail("decode body: empty");
  if (body.substr(first, 4) == "null") return {};
  if (body[first] != '{') return util::Fail("decode body: not an object");

  const std::optional<std::string> rewritten = ReplaceLoneSurrogates(body);
  const std::string_view text = rewritten ? std::string_view(*rewritten) : body;
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  // Invalid UTF-8 is kept by the parser and replaced where text is taken.
  opts.allow_invalid_utf8 = true;
  bj::basic_parser<Collector> parser(opts, fields);
  bj::error_code ec;
  // One value is read; whatever follows it is left alone.
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return util::Fail("decode body: invalid JSON");

  const Collector& got = parser.handler();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const Staged& s = got.staged()[k];
    if (s.text) *fields[k].text = *s.text;
    if (s.integer) *fields[k].integer = *s.integer;
    if (s.raw_member) *fields[k].text = std::string(MemberText(body, *s.raw_member));
  }
  if (got.type_error()) return util::Fail("decode body: member of the wrong type");
  return {};
}

}  // namespace server
