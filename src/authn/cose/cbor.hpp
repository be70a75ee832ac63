// Strict CBOR decoding for authenticator input (COSE keys, attestation objects,
// authenticator data). libcbor builds the tree; a scan of our own runs first so
// that only well-formed, definite-length, shallow input ever reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct cbor_item_t;

namespace authn::cose {

// Deeper nesting than any WebAuthn structure needs; bounds stack use in libcbor.
inline constexpr int kMaxCBORDepth = 16;

struct ItemDeleter {
  void operator()(cbor_item_t* item) const;
};
// An owned libcbor item (the whole decoded tree).
using Item = std::unique_ptr<cbor_item_t, ItemDeleter>;

// Length in bytes of the one data item at the start of `data`, which may be
// followed by other bytes. Refuses indefinite lengths, reserved encodings,
// lengths that run past the end, and nesting deeper than kMaxCBORDepth.
util::Result<std::size_t> ScanItem(std::string_view data);

// Exactly one data item and nothing after it.
util::Result<Item> Decode(std::string_view data);

// The encoded key and value of each entry of the map `map_item` (one whole,
// well-formed item), for callers that must keep an entry's exact bytes.
struct RawEntry {
  std::string_view key;
  std::string_view value;
};
util::Result<std::vector<RawEntry>> RawMapEntries(std::string_view map_item);

// Accessors on decoded items; nullopt when the item has another type.
std::optional<std::int64_t> GetInt(
    const cbor_item_t* item);  // unsigned or negative, in int64 range
std::optional<std::string_view> GetBytes(const cbor_item_t* item);
std::optional<std::string_view> GetText(const cbor_item_t* item);
std::optional<bool> GetBool(const cbor_item_t* item);
bool IsMap(const cbor_item_t* item);
bool IsArray(const cbor_item_t* item);

// Map lookups by an integer or a text key. The value is nullptr when the key
// is absent; a key present twice is an error (duplicate keys make a map
// ambiguous, so no reader may pick one of them).
util::Result<const cbor_item_t*> Find(const cbor_item_t* map, std::int64_t key);
util::Result<const cbor_item_t*> Find(const cbor_item_t* map, std::string_view key);

std::size_t MapSize(const cbor_item_t* map);
std::size_t ArraySize(const cbor_item_t* array);
const cbor_item_t* ArrayAt(const cbor_item_t* array, std::size_t i);

}  // namespace authn::cose
