/*
 * Turns rows of typed cells into text, either as aligned columns or as one JSON object per line.
 * For columns, each cell is reduced to a string, cleaned of control characters, measured and
 * padded; for JSON, the cell's kind picks the writer call unless the cell carries a separate JSON
 * text. Keys and cells are matched by position, so every row needs exactly as many cells as there
 * are keys. Shortening ids is left to the caller, who asks for a length first and cuts the text
 * before making the cell.
 */
#include "table.hpp"

#include <algorithm>

#include "util/json_writer.hpp"

namespace admin_cmd {

namespace {

// Code points, which is how wide most text in these columns shows.
std::size_t Width(const std::string& s) {
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "é" is C3 A9, two
  // bytes, and counts as 1.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Empty text, an absent value and an empty list all show as "-", so a column is never blank; JSON
// keeps the three apart.
std::string Shown(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kText:
      return c.text.empty() ? "-" : c.text;
    case Cell::Kind::kInt:
      return std::to_string(c.number);
    case Cell::Kind::kBool:
      return c.flag ? "yes" : "no";
    case Cell::Kind::kNull:
      return "-";
    case Cell::Kind::kList: {
      std::string out;
      for (const auto& item : c.list) out += (out.empty() ? "" : ",") + item;
      return out.empty() ? "-" : out;
    }
  }
  return "-";
}

// Control characters would break the table's lines; they are shown as "?".
std::string Printable(std::string s) {
  for (char& ch : s) {
    // The cast matters where char is signed: bytes of 0x80 and up would be negative, and so below
    // 0x20, and non-ASCII text would turn into question marks.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  }
  return s;
}

void WriteJSON(util::JSONWriter& w, const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kText:
      w.String(c.text);
      break;
    case Cell::Kind::kInt:
      w.Int(c.number);
      break;
    case Cell::Kind::kBool:
      w.Bool(c.flag);
      break;
    case Cell::Kind::kNull:
      w.Null();
      break;
    case Cell::Kind::kList:
      w.BeginArray();
      for (const auto& item : c.list) w.String(item);
      w.EndArray();
      break;
  }
}

}  // namespace

// How many leading characters tell every name apart (at least kIdShown).
std::size_t DistinctLength(const std::vector<std::string>& names) {
  std::size_t n = kIdShown;
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      std::size_t common = 0;
      while (common < names[i].size() && common < names[j].size() &&
             names[i][common] == names[j][common]) {
        ++common;
      }
      // One character past the shared start tells a pair apart: ids sharing 14 characters need 15,
      // while a pair sharing 5 leaves the minimum of 12. For equal names the result exceeds their
      // length, which substr accepts.
      n = std::max(n, common + 1);
    }
  }
  return n;
}

Cell Cell::Text(std::string s) {
  Cell c;
  c.kind = Kind::kText;
  c.text = std::move(s);
  return c;
}
Cell Cell::Int(std::int64_t n) {
  Cell c;
  c.kind = Kind::kInt;
  c.number = n;
  return c;
}
Cell Cell::Bool(bool b) {
  Cell c;
  c.kind = Kind::kBool;
  c.flag = b;
  return c;
}
Cell Cell::Null() { return Cell(); }
Cell Cell::List(std::vector<std::string> items) {
  Cell c;
  c.kind = Kind::kList;
  c.list = std::move(items);
  return c;
}
// A text cell with two forms. Render looks at json_text before the kind, so JSON gets the UTC form
// and the table the local one.
Cell Cell::Time(util::Time t) {
  Cell c = Text(util::FormatRFC3339Local(std::chrono::floor<std::chrono::seconds>(t)));
  c.json_text = util::FormatRFC3339UTC(t);
  return c;
}
Cell Cell::Time(std::optional<util::Time> t) { return t ? Time(*t) : Null(); }

std::string Table::Render(bool json, const std::vector<std::pair<std::string, Cell>>& extra) const {
  std::string out;
  if (json) {
    for (const auto& row : rows) {
      std::vector<std::pair<std::string, const Cell*>> members;
      // Only pointers are collected; row and extra outlive members, so no cell is copied.
      for (std::size_t i = 0; i < keys.size(); ++i) members.emplace_back(keys[i], &row[i]);
      for (const auto& [k, v] : extra) members.emplace_back(k, &v);
      // Sorting puts the extra members in name order among the row's own. A name present in both
      // would be written twice.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      util::JSONWriter w;
      w.BeginObject();
      for (const auto& [k, v] : members) {
        w.Key(k);
        if (v->json_text) {
          w.String(*v->json_text);
        } else {
          WriteJSON(w, *v);
        }
      }
      w.EndObject();
      out += w.Take() + "\n";
    }
    return out;
  }
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> heading;
  // For example, "last_sign_in" becomes "LAST SIGN IN".
  for (const auto& k : keys) {
    std::string h = k;
    std::transform(h.begin(), h.end(), h.begin(), [](char ch) {
      return ch == '_' ? ' ' : std::toupper(static_cast<unsigned char>(ch));
    });
    heading.push_back(h);
  }
  lines.push_back(heading);
  for (const auto& row : rows) {
    std::vector<std::string> line;
    for (const auto& c : row) line.push_back(Printable(Shown(c)));
    lines.push_back(std::move(line));
  }
  std::vector<std::size_t> widths(keys.size(), 0);
  for (const auto& line : lines) {
    // widths has one entry per key, so a row with more cells than keys would write past its end.
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], Width(line[i]));
  }
  for (const auto& line : lines) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      text += line[i];
      // Pads to the column width plus two: in a column 5 wide, "ab" gets 5 blanks. The last column
      // is left unpadded, so lines have no trailing blanks.
      if (i + 1 < line.size()) text += std::string(widths[i] - Width(line[i]) + 2, ' ');
    }
    out += text + "\n";
  }
  return out;
}

}  // namespace admin_cmd
