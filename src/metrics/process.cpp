// Process figures read from /proc at scrape time.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "metrics/metrics.hpp"

namespace metrics {
namespace {

struct ProcStat {
  double cpu_seconds = 0;
  bool ok = false;
};

// utime and stime: fields 14 and 15 of /proc/self/stat, after the command
// name in parentheses (which may itself hold blanks and parentheses).
ProcStat ReadStat() {
  ProcStat st;
  std::ifstream f("/proc/self/stat");
  std::string line;
  if (!std::getline(f, line)) return st;
  auto close = line.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) is the first after the name; utime is field 14.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (ticks <= 0) return st;
  st.cpu_seconds = static_cast<double>(utime + stime) / ticks;
  st.ok = true;
  return st;
}

double ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (!(f >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace

void RegisterProcessCollector() {
  static const double start =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  static std::unique_ptr<Collector> once;
  if (once) return;
  once = std::make_unique<Collector>([v = std::string(TARNHOLD_VERSION)](Writer& w) {
    w.Gauge("tarnhold_build_info", "Build of the running gateway; always 1.", 1,
            "version=\"" + EscapeLabelValue(v) + "\"");
    w.Gauge("tarnhold_process_start_time_seconds", "Start of the process, Unix time.", start);
    w.Gauge("tarnhold_process_resident_memory_bytes", "Resident memory.", ResidentBytes());
    w.Gauge("tarnhold_process_open_fds", "Open file descriptors.", OpenDescriptors());
    ProcStat st = ReadStat();
    if (st.ok)
      w.Counter("tarnhold_process_cpu_seconds_total", "User and system CPU time.", st.cpu_seconds);
  });
}

}  // namespace metrics
