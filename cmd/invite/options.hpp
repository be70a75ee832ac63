// Command-line options of the invite command: "-name value", "-name=value",
// one or two leading hyphens, parsing stops at the first non-option or "--".
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace invite_cmd {

struct Options {
  std::string base_url;
  std::string email;
  std::string env_file;
  std::vector<std::string> groups;  // -group, repeatable
  std::chrono::nanoseconds ttl{0};
  std::string username;
};

// The defaults shown in the listing.
Options DefaultOptions();

struct ParseResult {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  std::string error;  // kError: the message printed before the usage text
};

// Parses args (without the program name) into opts, which starts from the defaults.
ParseResult ParseOptions(std::span<const std::string> args, Options& opts);

// One entry per option in name order: "  -name kind\n    \tdescription (default ...)\n".
std::string OptionListing();

}  // namespace invite_cmd
