// The subcommands' command line: options anywhere after the subcommand's
// name, as "-name", "--name", "-name value" or "-name=value"; "--" ends them.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace admin_cmd {

struct Flag {
  std::string_view name;
  std::string_view value_kind;  // empty for a switch; "string", "duration", ...
  std::string_view usage;
  std::string_view default_value;  // shown in the listing when not empty
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> values;  // switches hold "true"

  bool Has(std::string_view name) const { return values.find(name) != values.end(); }
  std::string Get(std::string_view name, std::string_view def = {}) const;
};

struct Parsed {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  std::string error;  // kError: the message printed before the usage text
  Args args;
};

// Every subcommand also takes -env-file, -h and --help; flags are theirs.
Parsed ParseArgs(std::span<const std::string> args, std::span<const Flag> flags);

// "  -name kind\n    \tusage (default "x")\n" per flag, in the order given.
std::string FlagListing(std::span<const Flag> flags);

}  // namespace admin_cmd
