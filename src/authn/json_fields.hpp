// Reading JSON objects sent by browsers or kept in Redis, with one set of rules:
// member names match exactly or without regard to case, the last of repeated
// members wins, null leaves a member empty, a member of the wrong JSON type is
// an error, and invalid UTF-8 in text becomes U+FFFD.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace authn::json {

// Nesting deeper than this fails the parse.
inline constexpr std::size_t kMaxDepth = 64;

// Parses one JSON value that must be followed by nothing but white space.
// Values are allocated from sp; parse with a monotonic resource so that a deep
// value is released without recursion.
util::Result<boost::json::value> ParseOne(std::string_view text, boost::json::storage_ptr sp);

// The member of obj called name (exactly or case-insensitively); null when
// absent or null.
const boost::json::value* Member(const boost::json::object& obj, std::string_view name);

// Typed reads; absent or null members give nullopt.
util::Result<std::optional<std::string>> Text(const boost::json::object& obj,
                                              std::string_view name);
util::Result<std::optional<bool>> Bool(const boost::json::object& obj, std::string_view name);
util::Result<std::optional<std::int64_t>> Int(const boost::json::object& obj,
                                              std::string_view name);
util::Result<const boost::json::object*> Object(const boost::json::object& obj,
                                                std::string_view name);
util::Result<const boost::json::array*> Array(const boost::json::object& obj,
                                              std::string_view name);
// A list of texts; a null element reads as the empty text.
util::Result<std::vector<std::string>> TextList(const boost::json::object& obj,
                                                std::string_view name);
// Binary members sent by browsers: base64url, trailing "=" padding tolerated.
util::Result<std::optional<std::string>> Base64URLBytes(const boost::json::object& obj,
                                                        std::string_view name);

}  // namespace authn::json
