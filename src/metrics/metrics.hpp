// Prometheus metrics: counters, up/down gauges and histograms kept per
// thread (each event loop has its own thread, so per loop) and merged only
// when scraped. Counting on the request path is a plain add to a
// thread-owned slot: no lock and no atomic read-modify-write.
//
// Families are defined once (usually as objects at namespace scope) with a
// fixed set of label values per label, or values added at start-up; label
// values never come from requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

namespace detail {
extern std::atomic<bool> enabled;
void Add(std::uint32_t slot, std::uint64_t n);
}  // namespace detail

// Counting is off until switched on: without a metrics listener nobody
// reads the values, and the hooks cost one predictable branch.
void Enable(bool on);
inline bool Enabled() { return detail::enabled.load(std::memory_order_relaxed); }

struct Label {
  std::string name;
  std::vector<std::string> values;  // fixed values, or the first ones
  std::size_t capacity = 0;         // room for values added later; 0 = values.size()
};

// A counter or an up/down gauge, one series per combination of label values.
class Family {
 public:
  enum class Kind { kCounter, kGauge };
  Family(Kind kind, std::string name, std::string help, std::vector<Label> labels = {});

  // The index of value in label dim, added if new (start-up only; beyond the
  // label's capacity the last value is reused).
  std::size_t Value(std::size_t dim, std::string_view value);

  // The slot of one series; indices by label, in order.
  std::uint32_t Slot(std::initializer_list<std::size_t> idx) const {
    std::uint32_t s = base_;
    const std::uint32_t* stride = stride_;
    for (std::size_t i : idx) s += static_cast<std::uint32_t>(i) * *stride++;
    return s;
  }

  void Add(std::initializer_list<std::size_t> idx, std::int64_t n = 1) const {
    if (Enabled()) detail::Add(Slot(idx), static_cast<std::uint64_t>(n));
  }
  void Inc() const { Add({}, 1); }

  static constexpr std::size_t kMaxLabels = 4;

 private:
  friend std::int64_t Read(const Family&, std::initializer_list<std::size_t>);
  std::size_t id_;
  std::uint32_t base_ = 0;
  std::uint32_t stride_[kMaxLabels] = {};
};

// A histogram of durations, one per combination of label values.
class Histogram {
 public:
  // bounds: upper bounds of the buckets in seconds, ascending (+Inf added).
  Histogram(std::string name, std::string help, std::vector<double> bounds,
            std::vector<Label> labels = {});

  std::size_t Value(std::size_t dim, std::string_view value);
  void Observe(std::initializer_list<std::size_t> idx, std::chrono::nanoseconds d) const {
    if (Enabled()) ObserveSlow(idx, d);
  }

 private:
  void ObserveSlow(std::initializer_list<std::size_t> idx, std::chrono::nanoseconds d) const;
  std::size_t id_;
  std::uint32_t base_ = 0;
  std::uint32_t width_ = 0;  // slots per series: a bucket each (+Inf too) and the sum
  std::uint32_t stride_[Family::kMaxLabels] = {};
  std::vector<std::int64_t> bounds_ns_;
};

// Writes families whose values are read at scrape time (pool gauges, process
// figures). Each call of Gauge or Counter writes one whole family.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Gauge(std::string_view name, std::string_view help, double value,
             std::string_view labels = {});
  void Counter(std::string_view name, std::string_view help, double value);

 private:
  std::string& out_;
};

// Registers fn for every scrape until the Collector is destroyed.
class Collector {
 public:
  explicit Collector(std::function<void(Writer&)> fn);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

 private:
  std::size_t id_;
};

// The text exposition format (version 0.0.4) of every family and collector.
std::string Render();

// The sum over all threads of one series (tests).
std::int64_t Read(const Family& f, std::initializer_list<std::size_t> idx);

// The process figures: build info, start time, resident memory, open
// descriptors, CPU seconds (from /proc). Registered once per process.
void RegisterProcessCollector();

// Label text of a value for the exposition format: backslash, double quote
// and line feed escaped.
std::string EscapeLabelValue(std::string_view v);

}  // namespace metrics
