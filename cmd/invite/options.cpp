/*
 * Turns the command's words into an Options value and writes the option list for the usage text,
 * both driven by one table of specs. ParseOptions looks each name up with Find and stores its
 * value with Set; OptionListing walks the same table and takes the defaults it shows from
 * DefaultOptions. A new string option therefore needs only a field and a row, while a new kind
 * also needs its own branch in Set. Defaults have to be filled in before parsing, because parsing
 * touches only the fields that the arguments name.
 */
#include "options.hpp"

#include <fmt/format.h>

#include <array>

#include "cli/quote.hpp"
#include "util/timefmt.hpp"

#ifndef TARNHOLD_INVITE_BASE_URL
#define TARNHOLD_INVITE_BASE_URL "https://vantrel.example"
#endif

namespace invite_cmd {

namespace {

enum class Kind { kString, kDuration, kList };

struct Spec {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  // Null for the other kinds, so kind must be tested before this is dereferenced; Set and
  // OptionListing both do so.
  std::string Options::*text;  // kString
};

// Alphabetical: the listing is written in this order.
constexpr std::array<Spec, 6> kSpecs = {{
    {"base-url", Kind::kString, "base URL for the registration link", &Options::base_url},
    {"email", Kind::kString, "invitee email (required)", &Options::email},
    {"env-file", Kind::kString, "env file to load if DSN is not set", &Options::env_file},
    {"group", Kind::kList, "group the new account joins (repeatable)", nullptr},
    {"ttl", Kind::kDuration, "invite validity duration", nullptr},
    {"username", Kind::kString, "invitee username (required)", &Options::username},
}};

const Spec* Find(std::string_view name) {
  for (const Spec& s : kSpecs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A repeated string or duration option overwrites the earlier value, while a list option appends:
// "-group a -group b" leaves both. Only a duration can fail, and then ttl keeps its old value.
bool Set(const Spec& spec, std::string_view value, Options& opts) {
  if (spec.kind == Kind::kString) {
    opts.*spec.text = std::string(value);
    return true;
  }
  if (spec.kind == Kind::kList) {
    opts.groups.emplace_back(value);
    return true;
  }
  auto d = util::ParseDuration(value);
  if (!d) return false;
  opts.ttl = *d;
  return true;
}

}  // namespace

Options DefaultOptions() {
  Options o;
  o.base_url = TARNHOLD_INVITE_BASE_URL;
  o.env_file = "/etc/vantrel-tarnhold/env";
  o.ttl = std::chrono::hours(168);
  return o;
}

// Options are applied as they are met, so on an error or a help request opts already holds the
// values that came before it.
ParseResult ParseOptions(std::span<const std::string> args, Options& opts) {
  using Outcome = ParseResult::Outcome;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option (a lone "-" too)
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      hyphens = 2;
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::kError, "bad flag syntax: " + std::string(arg)};
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=" only: "--ttl=72h" gives "ttl" and "72h", and a value may itself
    // contain "=". "-email=" counts as having an empty value, so the next word is not consumed.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Spec* spec = Find(name);
    if (spec == nullptr) {
      if (name == "help" || name == "h") return {Outcome::kHelp, {}};
      return {Outcome::kError, "flag provided but not defined: -" + std::string(name)};
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return {Outcome::kError, "flag needs an argument: -" + std::string(name)};
      }
      value = args[++i];  // taken as the value even when it starts with "-"
    }
    if (!Set(*spec, value, opts)) {
      return {Outcome::kError, "invalid value " + cli::Quote(value) + " for flag -" +
                                   std::string(name) + ": parse error"};
    }
  }
  return {};
}

std::string OptionListing() {
  const Options defaults = DefaultOptions();
  std::string out;
  for (const Spec& s : kSpecs) {
    // A list option is shown as "string", since each use takes one string, and it gets no default.
    out += fmt::format("  -{} {}\n    \t{}", s.name,
                       s.kind == Kind::kDuration ? "duration" : "string", s.usage);
    if (s.kind == Kind::kString) {
      const std::string& def = defaults.*s.text;
      if (!def.empty()) out += " (default " + cli::Quote(def) + ")";
    } else if (s.kind == Kind::kDuration && defaults.ttl.count() != 0) {
      out += " (default " + util::FormatDuration(defaults.ttl) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace invite_cmd
