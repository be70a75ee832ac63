/*
 * Finds the database connection string for the commands, in the environment or in a file.
 * DatabaseDSN reads the file only when the variable is empty, lets LoadEnvFile put its lines into
 * the process environment, and then looks the variable up again. The file is read whole before a
 * line is applied, so a read error changes nothing. setenv alters state shared by the whole
 * process, so this belongs before other threads start.
 */
#include "cli/envfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/strings.hpp"

namespace cli {

namespace {

// "no such file or directory": the system's message in the usual lower case.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = util::LowerASCII(s[0]);
  return s;
}

util::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail("open " + path + ": " + ErrnoText(errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; try again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return util::Fail("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

void Apply(std::string_view line) {
  line = util::TrimSpace(line);
  if (line.empty() || line[0] == '#') return;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string name(util::TrimSpace(line.substr(0, eq)));
  // "A = b=c # x" gives the name "A" and the value "b=c # x"; a "#" after the value does not start
  // a comment.
  const std::string value(util::TrimSpace(line.substr(eq + 1)));
  // A NUL cannot be passed to setenv; such a line is skipped like any other
  // variable that cannot be set (an empty name, for one, makes setenv fail).
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return;
  const char* current = std::getenv(name.c_str());
  // When a name occurs twice in the file, the first non-empty value wins, because the second line
  // finds it already set.
  if (current != nullptr && *current != '\0') return;
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

util::Result<std::string> DatabaseDSN(const std::string& env_file) {
  if (EnvOrEmpty(kDSNVar).empty()) {
    if (auto loaded = LoadEnvFile(env_file); !loaded) {
      return util::Fail("could not read " + env_file + " and " + kDSNVar +
                        " is not set: " + loaded.error().text());
    }
  }
  std::string dsn = EnvOrEmpty(kDSNVar);
  if (dsn.empty()) return util::Fail(std::string(kDSNVar) + " is required");
  return dsn;
}

util::Result<void> LoadEnvFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return util::Fail(data.error());
  std::string_view rest = *data;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest, so a last line without a
    // newline still counts.
    Apply(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace cli
