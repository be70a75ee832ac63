/*
 * Decodes CBOR in two passes: Scanner walks the raw bytes and enforces the limits, then libcbor
 * builds a tree from input that passed. Decode joins the two, while RawMapEntries uses the scan
 * alone to cut a map into byte ranges. The accessors and lookups take null and return nullopt,
 * false, zero, null or an error for it, so a lookup's result can go straight into an accessor.
 * Pointers and views they return are borrowed from the tree and last only as long as its Item.
 */
#include "authn/cose/cbor.hpp"

#include <cbor.h>

#include <limits>

namespace authn::cose {
namespace {

// Walks one item by recursion without building anything; pos_ is the next unread byte and never
// exceeds n_, so Left() cannot wrap.
class Scanner {
 public:
  explicit Scanner(std::string_view data)
      : p_(reinterpret_cast<const unsigned char*>(data.data())), n_(data.size()) {}

  util::Result<std::size_t> Run() {
    if (auto r = Item(0); !r) return std::unexpected(r.error());
    return pos_;
  }

 private:
  std::size_t Left() const { return n_ - pos_; }

  // Reads the argument of a head whose additional information is `ai`.
  util::Result<std::uint64_t> Argument(std::uint8_t ai) {
    // Values below 24 are the argument itself; 24 to 27 announce 1, 2, 4 or 8 big-endian bytes. In
    // 19 01 00 the head has ai 25, so two bytes are read and give 256.
    if (ai < 24) return ai;
    if (ai >= 28) {
      // 28..30 are reserved; 31 marks indefinite lengths (or a break), which
      // authenticator encodings never use.
      return util::Fail(ai == 31 ? "indefinite length" : "reserved additional information");
    }
    const std::size_t width = std::size_t{1} << (ai - 24);
    if (Left() < width) return util::Fail("truncated");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p_[pos_ + i];
    pos_ += width;
    return v;
  }

  util::Result<void> Item(int depth) {
    if (Left() == 0) return util::Fail("truncated");
    const std::uint8_t ib = p_[pos_++];
    const std::uint8_t major = ib >> 5;
    const std::uint8_t ai = ib & 0x1f;
    auto arg = Argument(ai);
    if (!arg) return std::unexpected(arg.error());
    const std::uint64_t v = *arg;
    switch (major) {
      case 0:
      case 1:
        return {};
      case 2:
      case 3:
        // Comparing with the bytes left, rather than adding v to pos_, cannot overflow even for a
        // 64-bit length.
        if (v > Left()) return util::Fail("truncated");
        pos_ += static_cast<std::size_t>(v);
        return {};
      case 4:
      case 5: {
        if (depth + 1 > kMaxCBORDepth) return util::Fail("nested too deeply");
        // Every item takes at least one byte, so a count beyond the bytes left
        // is malformed; checking here keeps libcbor from allocating for it.
        const std::uint64_t items = major == 4 ? v : v * 2;
        // The plain count is tested too because doubling can wrap: 2^63 pairs would give 0 items.
        if (v > Left() || items > Left()) return util::Fail("truncated");
        for (std::uint64_t i = 0; i < items; ++i) {
          if (auto r = Item(depth + 1); !r) return r;
        }
        return {};
      }
      case 6:
        if (depth + 1 > kMaxCBORDepth) return util::Fail("nested too deeply");
        // A tag wraps one item and counts as a nesting level, so a chain of tags cannot recurse
        // without bound.
        return Item(depth + 1);
      default:  // 7: simple values and floats
        // Float bytes were already consumed by Argument. Simple values below 32 must not use the
        // two-byte form.
        if (ai == 24 && v < 32) return util::Fail("invalid simple value");
        return {};
    }
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

void ItemDeleter::operator()(cbor_item_t* item) const {
  if (item != nullptr) cbor_decref(&item);
}

util::Result<std::size_t> ScanItem(std::string_view data) {
  auto r = Scanner(data).Run();
  if (!r) return std::unexpected(r.error().Wrap("cbor"));
  return r;
}

util::Result<Item> Decode(std::string_view data) {
  auto len = ScanItem(data);
  if (!len) return std::unexpected(len.error());
  if (*len != data.size()) return util::Fail("cbor: trailing bytes");
  cbor_load_result res{};
  Item item(cbor_load(reinterpret_cast<cbor_data>(data.data()), data.size(), &res));
  // libcbor must consume the same length as the scan; if the two disagree, the input is refused.
  if (!item || res.error.code != CBOR_ERR_NONE || res.read != data.size()) {
    return util::Fail("cbor: malformed");
  }
  return item;
}

// Entries keep the map's order, duplicates included, and their views point into map_item. For A1
// 01 02 the count is 1 and the entry is key 01, value 02.
util::Result<std::vector<RawEntry>> RawMapEntries(std::string_view map_item) {
  auto len = ScanItem(map_item);
  if (!len) return std::unexpected(len.error());
  if (*len != map_item.size()) return util::Fail("cbor: trailing bytes");
  // An empty input has already failed the scan, so the first byte exists.
  const auto ib = static_cast<unsigned char>(map_item[0]);
  if ((ib >> 5) != 5) return util::Fail("cbor: not a map");
  // The scan accepted the head, so its argument bytes are present.
  const std::uint8_t ai = ib & 0x1f;
  std::uint64_t count = ai;
  std::size_t pos = 1;
  if (ai >= 24) {
    const std::size_t width = std::size_t{1} << (ai - 24);
    count = 0;
    for (std::size_t i = 0; i < width; ++i)
      count = (count << 8) | static_cast<unsigned char>(map_item[1 + i]);
    pos += width;
  }
  std::vector<RawEntry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    RawEntry e;
    for (std::string_view* part : {&e.key, &e.value}) {
      auto n = ScanItem(map_item.substr(pos));
      if (!n) return std::unexpected(n.error());
      *part = map_item.substr(pos, *n);
      pos += *n;
    }
    entries.push_back(e);
  }
  return entries;
}

std::optional<std::int64_t> GetInt(const cbor_item_t* item) {
  if (item == nullptr) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (cbor_isa_uint(item)) {
    const std::uint64_t v = cbor_get_int(item);
    if (v > kMax) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (cbor_isa_negint(item)) {
    const std::uint64_t v = cbor_get_int(item);  // the value is -1 - v
    if (v > kMax) return std::nullopt;
    // Encoded 6 gives -7. The limit on v keeps this in range: the largest gives exactly the int64
    // minimum.
    return -1 - static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> GetBytes(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_bytestring(item) || cbor_bytestring_is_indefinite(item)) {
    return std::nullopt;
  }
  const std::size_t n = cbor_bytestring_length(item);
  if (n == 0) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), n);
}

std::optional<std::string_view> GetText(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_string(item) || cbor_string_is_indefinite(item)) {
    return std::nullopt;
  }
  const std::size_t n = cbor_string_length(item);
  if (n == 0) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(cbor_string_handle(item)), n);
}

std::optional<bool> GetBool(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_float_ctrl(item) || !cbor_is_bool(item)) return std::nullopt;
  return cbor_get_bool(item);
}

bool IsMap(const cbor_item_t* item) {
  return item != nullptr && cbor_isa_map(item) && !cbor_map_is_indefinite(item);
}

bool IsArray(const cbor_item_t* item) {
  return item != nullptr && cbor_isa_array(item) && !cbor_array_is_indefinite(item);
}

namespace {

// Walks the whole map even after a match, since a duplicate may come later. A null result means
// absent, not failed.
template <class Match>
util::Result<const cbor_item_t*> FindBy(const cbor_item_t* map, Match match) {
  if (!IsMap(map)) return util::Fail("not a map");
  const cbor_pair* pairs = cbor_map_handle(map);
  const cbor_item_t* found = nullptr;
  for (std::size_t i = 0, n = cbor_map_size(map); i < n; ++i) {
    if (!match(pairs[i].key)) continue;
    if (found != nullptr) return util::Fail("duplicate map key");
    found = pairs[i].value;
  }
  return found;
}

}  // namespace

util::Result<const cbor_item_t*> Find(const cbor_item_t* map, std::int64_t key) {
  // A key of another type yields nullopt, which never equals an integer, so mixed-type maps can be
  // searched.
  return FindBy(map, [key](const cbor_item_t* k) { return GetInt(k) == key; });
}

util::Result<const cbor_item_t*> Find(const cbor_item_t* map, std::string_view key) {
  return FindBy(map, [key](const cbor_item_t* k) { return GetText(k) == key; });
}

std::size_t MapSize(const cbor_item_t* map) { return IsMap(map) ? cbor_map_size(map) : 0; }

std::size_t ArraySize(const cbor_item_t* array) {
  return IsArray(array) ? cbor_array_size(array) : 0;
}

const cbor_item_t* ArrayAt(const cbor_item_t* array, std::size_t i) {
  if (!IsArray(array) || i >= cbor_array_size(array)) return nullptr;
  // Borrowed without a new reference, unlike cbor_array_get, so the caller must not release it.
  return cbor_array_handle(array)[i];
}

}  // namespace authn::cose
