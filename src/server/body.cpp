#include "server/body.hpp"

#include <charconv>

#include "util/encoding.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace server {
namespace {

// Containers nested in one another; the scanner recurses once per level.
constexpr int kMaxDepth = 64;

// A strict JSON scanner over one value. Strings are decoded on request; other
// values are only validated.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  std::size_t pos() const { return pos_; }
  std::string_view Slice(std::size_t from) const { return s_.substr(from, pos_ - from); }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Validates a number; sets *is_int when it has no fraction or exponent.
  bool Number(bool* is_int) {
    std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      return false;
    }
    *is_int = true;
    if (Peek() == '.') {
      *is_int = false;
      ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return false;
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      *is_int = false;
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return false;
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    return pos_ > start;
  }

  // Reads a string literal; out (when given) receives the decoded UTF-8 text
  // with invalid sequences replaced by U+FFFD.
  bool String(std::string* out) {
    if (Peek() != '"') return false;
    ++pos_;
    while (true) {
      if (AtEnd()) return false;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return false;
        char e = s_[pos_++];
        switch (e) {
          case '"':
            Put(out, '"');
            break;
          case '\\':
            Put(out, '\\');
            break;
          case '/':
            Put(out, '/');
            break;
          case 'b':
            Put(out, '\b');
            break;
          case 'f':
            Put(out, '\f');
            break;
          case 'n':
            Put(out, '\n');
            break;
          case 'r':
            Put(out, '\r');
            break;
          case 't':
            Put(out, '\t');
            break;
          case 'u': {
            char32_t cp;
            if (!Hex4(&cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate pairs with a following \uDC00-\uDFFF escape.
              std::size_t save = pos_;
              char32_t lo;
              if (Literal("\\u") && Hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            if (out) util::AppendUTF8(*out, cp);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      if (c < 0x80) {
        Put(out, char(c));
        ++pos_;
        continue;
      }
      char32_t cp = 0;
      const std::size_t n = util::DecodeUTF8(s_, pos_, &cp);
      if (n == 0) {
        if (out) util::AppendUTF8(*out, util::kReplacementChar);
        ++pos_;
      } else {
        if (out) out->append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // Validates any value.
  bool Value(int depth) {
    SkipSpace();
    char c = Peek();
    if ((c == '{' || c == '[') && depth >= kMaxDepth) return false;
    if (c == '{') {
      ++pos_;
      SkipSpace();
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      while (true) {
        SkipSpace();
        if (!String(nullptr)) return false;
        SkipSpace();
        if (Peek() != ':') return false;
        ++pos_;
        if (!Value(depth + 1)) return false;
        SkipSpace();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() == '}') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '[') {
      ++pos_;
      SkipSpace();
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      while (true) {
        if (!Value(depth + 1)) return false;
        SkipSpace();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() == ']') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '"') return String(nullptr);
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    bool is_int;
    return Number(&is_int);
  }

 private:
  static void Put(std::string* out, char c) {
    if (out) out->push_back(c);
  }

  bool Hex4(char32_t* cp) {
    if (pos_ + 4 > s_.size()) return false;
    *cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = util::HexDigitValue(s_[pos_ + i]);
      if (v < 0) return false;
      *cp = *cp << 4 | static_cast<char32_t>(v);
    }
    pos_ += 4;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

const BodyField* FindField(const std::vector<BodyField>& fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.name == key) return &f;
  for (const auto& f : fields)
    if (util::EqualFoldName(key, f.name)) return &f;
  return nullptr;
}

}  // namespace

util::Result<void> DecodeBody(std::string_view body, const std::vector<BodyField>& fields) {
  Scanner sc(body);
  sc.SkipSpace();
  if (sc.AtEnd()) return util::Fail("decode body: empty");
  if (sc.Literal("null")) return {};
  if (sc.Peek() != '{') return util::Fail("decode body: not an object");
  // Validate the whole first value before taking members out of it.
  {
    Scanner whole(body);
    if (!whole.Value(0)) return util::Fail("decode body: invalid JSON");
  }
  bool type_error = false;
  sc.Literal("{");
  sc.SkipSpace();
  if (sc.Peek() == '}') return {};
  while (true) {
    sc.SkipSpace();
    std::string key;
    sc.String(&key);
    sc.SkipSpace();
    sc.Literal(":");
    sc.SkipSpace();
    const BodyField* f = FindField(fields, key);
    std::size_t start = sc.pos();
    char c = sc.Peek();
    if (f == nullptr) {
      sc.Value(1);
    } else if (c == 'n') {
      sc.Literal("null");
      if (f->kind == BodyField::Kind::Raw) *f->text = "null";
    } else if (f->kind == BodyField::Kind::Raw) {
      sc.Value(1);
      *f->text = std::string(sc.Slice(start));
    } else if (f->kind == BodyField::Kind::Text) {
      if (c == '"') {
        std::string v;
        sc.String(&v);
        *f->text = std::move(v);
      } else {
        type_error = true;
        sc.Value(1);
      }
    } else {  // Int
      bool is_int = false;
      if (c == '-' || (c >= '0' && c <= '9')) {
        sc.Number(&is_int);
        std::string_view lit = sc.Slice(start);
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (is_int && ec == std::errc() && p == lit.data() + lit.size()) {
          *f->integer = v;
        } else {
          type_error = true;
        }
      } else {
        type_error = true;
        sc.Value(1);
      }
    }
    sc.SkipSpace();
    if (sc.Peek() == ',') {
      sc.Literal(",");
      continue;
    }
    break;
  }
  if (type_error) return util::Fail("decode body: member of the wrong type");
  return {};
}

}  // namespace server
