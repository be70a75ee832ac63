// Output of the list and show subcommands: an aligned table for people, or
// JSON lines (one object per row, members in name order) for scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/timefmt.hpp"

namespace admin_cmd {

// One value: text, a whole number, yes/no, absent, or a list of texts.
struct Cell {
  enum class Kind { kText, kInt, kBool, kNull, kList };
  Kind kind = Kind::kNull;
  std::string text;
  std::int64_t number = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<std::string> json_text;  // the JSON form where it differs (times)

  static Cell Text(std::string s);
  static Cell Int(std::int64_t n);
  static Cell Bool(bool b);
  static Cell Null();
  static Cell List(std::vector<std::string> items);
  // A point in time: local, whole seconds, in a table; UTC in JSON.
  static Cell Time(util::Time t);
  static Cell Time(std::optional<util::Time> t);
};

// Lists show ids (bearer secrets among them) only by their start: this many
// characters at least, more where two ids share a longer start.
inline constexpr std::size_t kIdShown = 12;
std::size_t DistinctLength(const std::vector<std::string>& names);

struct Table {
  std::vector<std::string> keys;  // JSON member names; upper-cased as headings
  std::vector<std::vector<Cell>> rows;

  // The table with a heading line, columns two blanks apart; or one JSON
  // object per row. extra members (e.g. {"kind": ...}) go into each object.
  std::string Render(bool json, const std::vector<std::pair<std::string, Cell>>& extra = {}) const;
};

}  // namespace admin_cmd
