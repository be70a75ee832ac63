// Parameter encoding and binary result decoding.
#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cstring>

#include "postgres/pool.hpp"

namespace postgres {
namespace {

// Type OIDs of the built-in types (pg_type.dat).
constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kOid = 26, kJSON = 114, kXML = 142, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
              kTimestamp = 1114, kTimestamptz = 1184, kUUID = 2950, kJSONB = 3802,
              kBpcharArray = 1014, kTextArray = 1009, kVarcharArray = 1015;

// Binary timestamps count microseconds from 2000-01-01 00:00:00 UTC.
constexpr std::int64_t kPostgresEpochUnixMicros = 946'684'800'000'000;

// Fills the string from its last byte back while v shifts right, so the most significant byte
// comes first: BigEndian(258, 4) gives 00 00 01 02. Signed values arrive cast to unsigned and so
// leave in two's complement.
std::string BigEndian(std::uint64_t v, int bytes) {
  std::string out(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

// The result is zero-extended whatever the width; callers narrow it to a signed type when the sign
// matters. The caller must already have checked that p has this many bytes.
std::uint64_t ReadBigEndian(const char* p, int bytes) {
  std::uint64_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte of 0xff would otherwise widen
  // to all ones and overwrite the higher bytes gathered so far.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::int32_t ReadInt32(const char* p) {
  // Going through uint32_t and then int32_t turns ff ff ff ff into -1, the NULL length that
  // DecodeTextArray looks for.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadBigEndian(p, 4)));
}

// Rows and Row hold the result as an untyped pointer, so it must have been made from a PGresult
// for this cast to hold.
const PGresult* AsResult(const std::shared_ptr<const void>& r) {
  return static_cast<const PGresult*>(r.get());
}

util::Error ScanError(int col, std::string_view why) {
  return util::Error("scan: column " + std::to_string(col) + ": " + std::string(why));
}

// These types send their characters unchanged in binary format, so DecodeText can copy the bytes.
// jsonb and uuid are left out because they need converting.
bool IsTextType(Oid t) {
  switch (t) {
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kJSON:
    case kXML:
    case kUnknown:
      return true;
    default:
      return false;
  }
}

std::string FormatUUID(const unsigned char* b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // The hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4
    // hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

// Element of a text[] literal: always quoted, so empty strings, blanks, commas
// and the word NULL stay plain values.
void AppendArrayElement(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Inside quotes only the quote and the backslash are special to the array parser, so a"b is
    // written as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

// ---- Param ----

Param Param::Null() { return Param(); }

// Sets the value alone and leaves format and type at Param's defaults, where Bytes, Int, Bool and
// Time set both.
Param Param::Text(std::string s) {
  Param p;
  p.value_ = std::move(s);
  return p;
}

Param Param::Bytes(std::string raw) {
  Param p;
  p.value_ = std::move(raw);
  p.binary_ = true;
  p.oid_ = kBytea;
  return p;
}

Param Param::Int(std::int64_t v) {
  Param p;
  p.value_ = BigEndian(static_cast<std::uint64_t>(v), 8);
  p.binary_ = true;
  p.oid_ = kInt8;
  return p;
}

Param Param::Bool(bool v) {
  Param p;
  // The count-and-character constructor keeps the zero byte for false; built from a C string, the
  // value would come out empty.
  p.value_ = std::string(1, v ? '\1' : '\0');
  p.binary_ = true;
  p.oid_ = kBool;
  return p;
}

Param Param::Time(util::Time t) {
  // floor rounds toward the past on both sides of 1970: -1500 ns becomes -2 microseconds, where a
  // plain duration_cast would give -1.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  Param p;
  // Moves the origin from 1970 to 2000, so 2000-01-01 00:00:00 UTC is sent as 0 and earlier
  // moments as negative numbers.
  p.value_ = BigEndian(static_cast<std::uint64_t>(micros - kPostgresEpochUnixMicros), 8);
  p.binary_ = true;
  p.oid_ = kTimestamptz;
  return p;
}

Param Param::TextArray(const std::vector<std::string>& items) {
  // Builds an array literal for the server to parse: the items a and "b c" give {"a","b c"}. No
  // items give {}, an empty array and not NULL.
  std::string lit = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) lit += ',';
    AppendArrayElement(lit, items[i]);
  }
  lit += '}';
  Param p;
  p.value_ = std::move(lit);
  p.oid_ = kTextArray;
  return p;
}

// ---- Rows ----

Rows::Rows(std::shared_ptr<const void> result) : result_(std::move(result)) {}

int Rows::size() const { return result_ ? PQntuples(AsResult(result_)) : 0; }

// The index is not checked here; the typed getters report a bad row through GetCell. The Row
// shares ownership of the result, so it may outlive the Rows it came from.
Row Rows::operator[](int i) const { return Row(result_, i); }

std::int64_t Rows::affected() const {
  if (!result_) return 0;
  // libpq gives the count as text, and an empty string for commands that have none; from_chars
  // then leaves n at 0. The const_cast is there because the libpq function takes a non-const
  // pointer.
  const std::string_view tuples = PQcmdTuples(const_cast<PGresult*>(AsResult(result_)));
  std::int64_t n = 0;
  std::from_chars(tuples.data(), tuples.data() + tuples.size(), n);
  return n;
}

// ---- Row ----

Row::Row(std::shared_ptr<const void> result, int row) : result_(std::move(result)), row_(row) {}

int Row::size() const { return PQnfields(AsResult(result_)); }

bool Row::IsNull(int col) const {
  const PGresult* r = AsResult(result_);
  // A missing column reads as NULL here, whereas the typed getters return an error for it.
  if (col < 0 || col >= PQnfields(r)) return true;
  return PQgetisnull(r, row_, col) != 0;
}

namespace {

// The raw binary value of one cell, or an error for a missing column or NULL.
struct Cell {
  Oid type;
  // Points into the PGresult, so a Cell is usable only while the result lives; the decoders copy
  // what they return.
  const char* data;
  int len;
};

// Keeps three outcomes apart: an error for a bad position or format, an empty optional for NULL,
// and otherwise the cell. The Opt getters and TextArray need that difference.
util::Result<std::optional<Cell>> GetCell(const PGresult* r, int row, int col) {
  if (col < 0 || col >= PQnfields(r)) return std::unexpected(ScanError(col, "no such column"));
  if (row < 0 || row >= PQntuples(r)) return std::unexpected(ScanError(col, "no such row"));
  // A text-format value could pass the length checks below: an int8 sent as the text 12345678 is
  // also eight bytes long, but would decode to another number.
  if (PQfformat(r, col) != 1) return std::unexpected(ScanError(col, "value is not binary"));
  if (PQgetisnull(r, row, col)) return std::optional<Cell>();
  return Cell{PQftype(r, col), PQgetvalue(r, row, col), PQgetlength(r, row, col)};
}

// For getters whose return type has no place for NULL; it turns the empty optional into an error.
util::Result<Cell> GetNonNull(const PGresult* r, int row, int col) {
  auto c = GetCell(r, row, col);
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::unexpected(ScanError(col, "unexpected NULL"));
  return **c;
}

util::Error WrongType(int col, Oid type, std::string_view want) {
  return ScanError(col,
                   "cannot read type oid " + std::to_string(type) + " as " + std::string(want));
}

util::Result<std::int64_t> DecodeInt(int col, const Cell& c) {
  int want = 0;
  switch (c.type) {
    case kInt2:
      want = 2;
      break;
    case kInt4:
    case kOid:
      want = 4;
      break;
    case kInt8:
      want = 8;
      break;
    default:
      return std::unexpected(WrongType(col, c.type, "integer"));
  }
  // The length must match the column type exactly before anything is read, because ReadBigEndian
  // takes as many bytes as it is told.
  if (c.len != want) return std::unexpected(ScanError(col, "malformed integer"));
  const std::uint64_t raw = ReadBigEndian(c.data, want);
  // Narrowing to the column's own width restores the sign before widening to 64 bits: the int2
  // bytes ff fe are read as 65534 and become -2.
  switch (c.type) {
    case kInt2:
      return static_cast<std::int16_t>(raw);
    case kInt4:
      return static_cast<std::int32_t>(raw);
    case kOid:
      // An oid is unsigned, so it stays zero-extended: ff ff ff ff gives 4294967295, not -1.
      return static_cast<std::int64_t>(raw);
    default:
      return static_cast<std::int64_t>(raw);
  }
}

util::Result<std::string> DecodeText(int col, const Cell& c) {
  if (IsTextType(c.type)) return std::string(c.data, c.len);
  if (c.type == kJSONB) {
    // Binary jsonb starts with a version byte. Only version 1 is accepted, and the byte is dropped
    // so that the caller gets the JSON text alone.
    if (c.len < 1 || c.data[0] != 1) return std::unexpected(ScanError(col, "malformed jsonb"));
    return std::string(c.data + 1, c.len - 1);
  }
  if (c.type == kUUID) {
    if (c.len != 16) return std::unexpected(ScanError(col, "malformed uuid"));
    return FormatUUID(reinterpret_cast<const unsigned char*>(c.data));
  }
  return std::unexpected(WrongType(col, c.type, "text"));
}

util::Result<util::Time> DecodeTime(int col, const Cell& c) {
  // Both types count microseconds from the same origin, so a timestamp without time zone is read
  // as if it were UTC.
  if (c.type != kTimestamptz && c.type != kTimestamp) {
    return std::unexpected(WrongType(col, c.type, "timestamp"));
  }
  if (c.len != 8) return std::unexpected(ScanError(col, "malformed timestamp"));
  const auto micros = static_cast<std::int64_t>(ReadBigEndian(c.data, 8));
  // 'infinity' and '-infinity' are the extreme values; no time point holds them,
  // and values this far out would overflow the nanosecond clock anyway.
  constexpr std::int64_t kLimit = 9'000'000'000'000'000;  // about 285 years
  if (micros > kLimit || micros < -kLimit) {
    return std::unexpected(ScanError(col, "timestamp out of range"));
  }
  return util::Time(std::chrono::microseconds(micros + kPostgresEpochUnixMicros));
}

util::Result<std::vector<std::string>> DecodeTextArray(int col, const Cell& c) {
  if (c.type != kTextArray && c.type != kVarcharArray && c.type != kBpcharArray) {
    return std::unexpected(WrongType(col, c.type, "text[]"));
  }
  const auto malformed = [col] { return std::unexpected(ScanError(col, "malformed array")); };
  // Header: dimensions, has-nulls flag, element type; then (size, lower bound)
  // per dimension; then each element as a length (-1 for NULL) and its bytes.
  if (c.len < 12) return malformed();
  const std::int32_t ndim = ReadInt32(c.data);
  std::vector<std::string> out;
  // An empty array arrives with zero dimensions and no size or bound, so it has to return before
  // the 20-byte check.
  if (ndim == 0) return out;
  if (ndim != 1) return std::unexpected(ScanError(col, "multi-dimensional array"));
  // 20 bytes are the 12-byte header plus the size and lower bound of one dimension. The lower
  // bound is not used.
  if (c.len < 20) return malformed();
  const std::int32_t count = ReadInt32(c.data + 12);
  if (count < 0) return malformed();
  size_t pos = 20;
  const auto len = static_cast<size_t>(c.len);
  // Each element takes at least its 4 length bytes, so len / 4 caps the reservation: a count of
  // 1000000 in a 28-byte value reserves room for 7 strings.
  out.reserve(std::min<size_t>(static_cast<size_t>(count), len / 4));
  for (std::int32_t i = 0; i < count; ++i) {
    // pos starts at 20 with len at least 20 and moves only after a check, so it never passes len
    // and this unsigned subtraction cannot wrap.
    if (len - pos < 4) return malformed();
    const std::int32_t n = ReadInt32(c.data + pos);
    pos += 4;
    if (n == -1) return std::unexpected(ScanError(col, "NULL array element"));
    if (n < 0 || len - pos < static_cast<size_t>(n)) return malformed();
    out.emplace_back(c.data + pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
  }
  // The elements must use up the value exactly: one element of two bytes needs 20 + 4 + 2 = 26,
  // and anything left over is malformed.
  if (pos != len) return malformed();
  return out;
}

}  // namespace

util::Result<std::int64_t> Row::Int(int col) const {
  auto c = GetNonNull(AsResult(result_), row_, col);
  if (!c) return std::unexpected(c.error());
  return DecodeInt(col, *c);
}

util::Result<bool> Row::Bool(int col) const {
  auto c = GetNonNull(AsResult(result_), row_, col);
  if (!c) return std::unexpected(c.error());
  if (c->type != kBool) return std::unexpected(WrongType(col, c->type, "bool"));
  if (c->len != 1) return std::unexpected(ScanError(col, "malformed bool"));
  return c->data[0] != 0;
}

util::Result<std::string> Row::Text(int col) const {
  auto c = GetNonNull(AsResult(result_), row_, col);
  if (!c) return std::unexpected(c.error());
  return DecodeText(col, *c);
}

util::Result<std::string> Row::Bytes(int col) const {
  auto c = GetNonNull(AsResult(result_), row_, col);
  if (!c) return std::unexpected(c.error());
  // A uuid is returned as its 16 raw bytes here, while Text formats the same column as 36
  // characters.
  if (c->type == kUUID && c->len != 16) return std::unexpected(ScanError(col, "malformed uuid"));
  if (c->type != kBytea && c->type != kUUID) {
    return std::unexpected(WrongType(col, c->type, "bytes"));
  }
  return std::string(c->data, c->len);
}

util::Result<util::Time> Row::Time(int col) const {
  auto c = GetNonNull(AsResult(result_), row_, col);
  if (!c) return std::unexpected(c.error());
  return DecodeTime(col, *c);
}

util::Result<std::vector<std::string>> Row::TextArray(int col) const {
  auto c = GetCell(AsResult(result_), row_, col);
  if (!c) return std::unexpected(c.error());
  // A NULL array reads as an empty vector, so callers cannot tell the two apart. A NULL inside the
  // array is still an error.
  if (!*c) return std::vector<std::string>();
  return DecodeTextArray(col, **c);
}

// Only a NULL cell gives an empty optional; a missing column, a wrong type or a malformed value
// stays an error. OptInt and OptTime follow the same rule.
util::Result<std::optional<std::string>> Row::OptText(int col) const {
  auto c = GetCell(AsResult(result_), row_, col);
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::optional<std::string>();
  auto v = DecodeText(col, **c);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

util::Result<std::optional<std::int64_t>> Row::OptInt(int col) const {
  auto c = GetCell(AsResult(result_), row_, col);
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::optional<std::int64_t>();
  auto v = DecodeInt(col, **c);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

util::Result<std::optional<util::Time>> Row::OptTime(int col) const {
  auto c = GetCell(AsResult(result_), row_, col);
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::optional<util::Time>();
  // 'infinity' comes back from DecodeTime as a range error, not as an empty optional.
  auto v = DecodeTime(col, **c);
  if (!v) return std::unexpected(v.error());
  return std::optional<util::Time>(*v);
}

}  // namespace postgres
