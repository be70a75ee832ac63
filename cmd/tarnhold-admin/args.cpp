/*
 * Splits a subcommand's words into operands and named values, guided by the flag list that
 * FlagListing also prints. An empty value_kind marks a switch, which changes both the parsing and
 * the listing. Values stay plain text here, so converting a duration or number is left to whoever
 * reads it through Get.
 */
#include "args.hpp"

#include "cli/quote.hpp"

namespace admin_cmd {

std::string Args::Get(std::string_view name, std::string_view def) const {
  auto it = values.find(name);
  return it == values.end() ? std::string(def) : it->second;
}

Parsed ParseArgs(std::span<const std::string> args, std::span<const Flag> flags) {
  using Outcome = Parsed::Outcome;
  Parsed out;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      out.args.positional.emplace_back(arg);
      continue;
    }
    // Also gives 2 for a bare "--", which the next test handles before the name is cut out.
    std::size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::kError, "bad flag syntax: " + std::string(arg), {}};
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return {Outcome::kHelp, {}, {}};
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) {
      return {Outcome::kError, "flag provided but not defined: -" + std::string(name), {}};
    }
    // A switch never consumes the next word: "--all abc" leaves "abc" as an operand. "--all=false"
    // is refused, so the mere presence of a switch, as Has tests it, means that it is on.
    if (flag->value_kind.empty()) {
      if (value && *value != "true") {
        return {Outcome::kError,
                "invalid value " + cli::Quote(*value) + " for flag -" + std::string(name),
                {}};
      }
      out.args.values[std::string(name)] = "true";
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return {Outcome::kError, "flag needs an argument: -" + std::string(name), {}};
      }
      // The next word is taken whatever it looks like, even "--" or another option.
      value = args[++i];
    }
    out.args.values[std::string(name)] = std::string(*value);
  }
  return out;
}

std::string FlagListing(std::span<const Flag> flags) {
  std::string out;
  for (const Flag& f : flags) {
    out += "  -" + std::string(f.name);
    if (!f.value_kind.empty()) out += " " + std::string(f.value_kind);
    out += "\n    \t" + std::string(f.usage);
    if (!f.default_value.empty()) out += " (default " + std::string(f.default_value) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace admin_cmd
