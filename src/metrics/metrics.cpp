/*
 * Counts into per-thread blocks of slots and renders their sums as Prometheus text. Registering a
 * family reserves a run of consecutive slots; a series starts at the family's base plus each label
 * index times that label's stride. Add writes to the calling thread's block and needs the registry
 * mutex only to create it. Render and Read take the mutex and sum a slot over the live blocks and
 * the retired one, and Render then runs the collectors' callbacks under the same mutex.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace metrics {
namespace detail {

std::atomic<bool> enabled{false};

namespace {

// Every series of every family lives at a fixed slot of each thread's block.
constexpr std::uint32_t kSlots = 8192;

struct Block {
  std::atomic<std::uint64_t> v[kSlots] = {};
};

enum class Type { kCounter, kGauge, kHistogram };

struct FamilyData {
  Type type;
  std::string name, help;
  std::vector<Label> labels;
  // The family owns the slots from base up to, but not including, base + series * width; width is
  // 1 except for histograms.
  std::uint32_t base = 0, width = 1, series = 1;
  std::vector<double> bounds;  // histograms
};

struct Registry {
  std::mutex mu;
  std::uint32_t next_slot = 0;
  std::vector<FamilyData> families;
  std::vector<Block*> blocks;                 // live threads' blocks
  std::unique_ptr<Block> retired{new Block};  // what ended threads counted
  // Keyed by registration number, so a scrape calls them in the order they were created.
  std::map<std::size_t, std::function<void(Writer&)>> collectors;
  std::size_t next_collector = 0;

  static Registry& Get() {
    static Registry* r = new Registry;  // never destroyed: threads may count until exit
    return *r;
  }
};

// The calling thread's block; folded into the retired block when it ends.
struct ThreadBlock {
  Block* block = nullptr;
  ~ThreadBlock() {
    if (block == nullptr) return;
    Registry& r = Registry::Get();
    std::lock_guard lock(r.mu);
    // Slots from next_slot on belong to no family yet. Folding and removing the block under one
    // lock keeps a scrape from seeing its counts twice or not at all.
    for (std::uint32_t i = 0; i < r.next_slot; ++i) {
      r.retired->v[i].store(r.retired->v[i].load(std::memory_order_relaxed) +
                                block->v[i].load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
    }
    std::erase(r.blocks, block);
    delete block;
  }
};

thread_local ThreadBlock t_block;

// Runs on a thread's first count; from then on the thread adds without locking.
Block* Attach() {
  auto* b = new Block;
  Registry& r = Registry::Get();
  std::lock_guard lock(r.mu);
  r.blocks.push_back(b);
  t_block.block = b;
  return b;
}

std::uint32_t SeriesCount(const std::vector<Label>& labels, std::uint32_t* stride,
                          std::uint32_t width) {
  if (labels.size() > Family::kMaxLabels) throw std::logic_error("metrics: too many labels");
  std::uint32_t n = 1;
  // Goes from the last label backwards, so the last one varies fastest. Capacities 3 and 4 with
  // width 1 give strides 4 and 1 and 12 series; indices (2, 1) are at offset 9. A label with
  // neither values nor capacity counts as one.
  for (std::size_t i = labels.size(); i-- > 0;) {
    stride[i] = n * width;
    std::size_t cap = std::max(labels[i].capacity, labels[i].values.size());
    n *= static_cast<std::uint32_t>(std::max<std::size_t>(cap, 1));
  }
  return n;
}

std::size_t Register(FamilyData d) {
  Registry& r = Registry::Get();
  std::lock_guard lock(r.mu);
  d.base = r.next_slot;
  // Checked before next_slot moves, so a family that does not fit leaves the registry as it was.
  if (r.next_slot + d.series * d.width > kSlots) throw std::logic_error("metrics: out of slots");
  r.next_slot += d.series * d.width;
  r.families.push_back(std::move(d));
  return r.families.size() - 1;
}

std::size_t AddValue(std::size_t id, std::size_t dim, std::string_view value) {
  Registry& r = Registry::Get();
  std::lock_guard lock(r.mu);
  Label& l = r.families[id].labels.at(dim);
  auto it = std::find(l.values.begin(), l.values.end(), value);
  if (it != l.values.end()) return static_cast<std::size_t>(it - l.values.begin());
  // The strides were fixed from the capacity at registration; a value beyond it would count into
  // slots of another series or family.
  if (l.values.size() < std::max(l.capacity, l.values.size())) {
    l.values.emplace_back(value);
  }
  return l.values.size() - 1;
}

// The sum over every thread of one slot. Caller holds mu.
std::uint64_t SumLocked(Registry& r, std::uint32_t slot) {
  // Unsigned sums wrap, so a gauge raised on one thread and lowered on another comes out right: 1
  // + (2^64 - 1) is 0.
  std::uint64_t s = r.retired->v[slot].load(std::memory_order_relaxed);
  for (Block* b : r.blocks) s += b->v[slot].load(std::memory_order_relaxed);
  return s;
}

std::string FormatNumber(double v) {
  // to_chars would write "inf" and "nan", not the spellings used here.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest exact form
  return std::string(buf, end);
}

// Unlike in label values, double quotes stay as they are.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += EscapeHelp(help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Label pairs of series number k (row-major over the labels' capacities).
std::string LabelText(const FamilyData& f, std::uint32_t k, bool& valid, std::string_view extra) {
  std::string out;
  valid = true;
  std::uint32_t rest = k;
  std::vector<std::size_t> idx(f.labels.size());
  // Undoes the stride arithmetic, so the capacity must be worked out as in SeriesCount. With
  // capacities 3 and 4, k = 9 gives 9 % 4 = 1 for the last label and 9 / 4 = 2 for the first.
  for (std::size_t i = f.labels.size(); i-- > 0;) {
    std::size_t cap =
        std::max<std::size_t>(std::max(f.labels[i].capacity, f.labels[i].values.size()), 1);
    idx[i] = rest % cap;
    rest /= static_cast<std::uint32_t>(cap);
  }
  for (std::size_t i = 0; i < f.labels.size(); ++i) {
    // Room reserved for a value not yet added has no text to show; the caller skips such a series.
    if (idx[i] >= f.labels[i].values.size()) {
      valid = false;
      return {};
    }
    out += out.empty() ? "" : ",";
    out += f.labels[i].name;
    out += "=\"";
    out += EscapeLabelValue(f.labels[i].values[idx[i]]);
    out += '"';
  }
  if (!extra.empty()) {
    out += out.empty() ? "" : ",";
    out += extra;
  }
  return out.empty() ? out : "{" + out + "}";
}

// Families with few series show every one (zeros included); larger ones only
// the series that have counted something.
constexpr std::uint32_t kShowAll = 32;

void RenderFamily(Registry& r, const FamilyData& f, std::string& out) {
  const bool hist = f.type == Type::kHistogram;
  Header(out, f.name, f.help, hist ? "histogram" : f.type == Type::kCounter ? "counter" : "gauge");
  for (std::uint32_t k = 0; k < f.series; ++k) {
    bool valid = true;
    std::string labels = LabelText(f, k, valid, {});
    if (!valid) continue;
    const std::uint32_t slot = f.base + k * f.width;
    if (!hist) {
      std::uint64_t v = SumLocked(r, slot);
      // In a large family this also hides a gauge that has returned to zero.
      if (v == 0 && f.series > kShowAll) continue;
      out += f.name;
      out += labels;
      out += ' ';
      // A gauge below zero is stored wrapped: 2^64 - 3 is written as -3.
      out +=
          f.type == Type::kGauge ? std::to_string(static_cast<std::int64_t>(v)) : std::to_string(v);
      out += '\n';
      continue;
    }
    // One bucket per bound and one for +Inf; the slot after them holds the sum in nanoseconds.
    std::vector<std::uint64_t> buckets(f.bounds.size() + 1);
    std::uint64_t count = 0;
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      buckets[b] = SumLocked(r, slot + static_cast<std::uint32_t>(b));
      count += buckets[b];
    }
    // Labelled histograms leave out empty series however few there are; kShowAll does not apply
    // here.
    if (count == 0 && f.series > 1) continue;
    const double sum_s =
        static_cast<double>(SumLocked(r, slot + static_cast<std::uint32_t>(buckets.size()))) / 1e9;
    // Slots hold each bucket's own count, while the format wants running totals: 2, 3, 1 is
    // written as 2, 5, 6. As count comes from the same reads, the +Inf bucket equals _count even
    // while other threads are counting.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      cumulative += buckets[b];
      std::string le = "le=\"" + (b < f.bounds.size() ? FormatNumber(f.bounds[b]) : "+Inf") + "\"";
      bool ok = true;
      out += f.name + "_bucket" + LabelText(f, k, ok, le) + " " + std::to_string(cumulative) + "\n";
    }
    out += f.name + "_sum" + labels + " " + FormatNumber(sum_s) + "\n";
    out += f.name + "_count" + labels + " " + std::to_string(count) + "\n";
  }
}

}  // namespace

void Add(std::uint32_t slot, std::uint64_t n) {
  Block* b = t_block.block;
  if (b == nullptr) b = Attach();
  auto& a = b->v[slot];
  // Only this thread writes the slot; the scraper only reads it.
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace detail

using detail::Registry;

void Enable(bool on) { detail::enabled.store(on, std::memory_order_relaxed); }

Family::Family(Kind kind, std::string name, std::string help, std::vector<Label> labels) {
  detail::FamilyData d;
  d.type = kind == Kind::kCounter ? detail::Type::kCounter : detail::Type::kGauge;
  d.name = std::move(name);
  d.help = std::move(help);
  d.series = detail::SeriesCount(labels, stride_, 1);
  d.labels = std::move(labels);
  id_ = detail::Register(std::move(d));
  base_ = Registry::Get().families[id_].base;
}

std::size_t Family::Value(std::size_t dim, std::string_view value) {
  return detail::AddValue(id_, dim, value);
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds,
                     std::vector<Label> labels) {
  detail::FamilyData d;
  d.type = detail::Type::kHistogram;
  d.name = std::move(name);
  d.help = std::move(help);
  // Three bounds give a width of 5: three buckets, the +Inf bucket and the sum.
  width_ = static_cast<std::uint32_t>(bounds.size() + 2);
  d.width = width_;
  d.series = detail::SeriesCount(labels, stride_, width_);
  d.labels = std::move(labels);
  // Converted once so that observing compares integers: 0.005 becomes 5000000. The original
  // doubles are kept for the le text.
  for (double b : bounds) bounds_ns_.push_back(static_cast<std::int64_t>(std::llround(b * 1e9)));
  d.bounds = std::move(bounds);
  id_ = detail::Register(std::move(d));
  base_ = Registry::Get().families[id_].base;
}

std::size_t Histogram::Value(std::size_t dim, std::string_view value) {
  return detail::AddValue(id_, dim, value);
}

void Histogram::ObserveSlow(std::initializer_list<std::size_t> idx,
                            std::chrono::nanoseconds d) const {
  std::uint32_t s = base_;
  const std::uint32_t* stride = stride_;
  for (std::size_t i : idx) s += static_cast<std::uint32_t>(i) * *stride++;
  // A negative duration would lower the sum, so it counts as zero.
  const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  // A duration equal to a bound belongs to that bucket, as le means "less than or equal". With
  // bounds of 0.1 and 1 second, 0.1 s goes to bucket 0, 0.5 s to bucket 1 and 2 s to bucket 2, the
  // +Inf one.
  std::uint32_t b = 0;
  while (b < bounds_ns_.size() && ns > bounds_ns_[b]) ++b;
  // Two separate relaxed adds: a scrape may see one without the other.
  detail::Add(s + b, 1);
  detail::Add(s + width_ - 1, static_cast<std::uint64_t>(ns));
}

void Writer::Gauge(std::string_view name, std::string_view help, double value,
                   std::string_view labels) {
  detail::Header(out_, name, help, "gauge");
  out_ += name;
  // Inserted as given, so the caller writes the pairs and escapes their values.
  if (!labels.empty()) {
    out_ += '{';
    out_ += labels;
    out_ += '}';
  }
  out_ += ' ';
  out_ += detail::FormatNumber(value);
  out_ += '\n';
}

void Writer::Counter(std::string_view name, std::string_view help, double value) {
  detail::Header(out_, name, help, "counter");
  out_ += name;
  out_ += ' ';
  out_ += detail::FormatNumber(value);
  out_ += '\n';
}

Collector::Collector(std::function<void(Writer&)> fn) {
  Registry& r = Registry::Get();
  std::lock_guard lock(r.mu);
  id_ = r.next_collector++;
  r.collectors.emplace(id_, std::move(fn));
}

Collector::~Collector() {
  Registry& r = Registry::Get();
  // Waits for a scrape in progress; once the destructor returns, fn is not called again and what
  // it refers to may go.
  std::lock_guard lock(r.mu);
  r.collectors.erase(id_);
}

std::string Render() {
  Registry& r = Registry::Get();
  std::string out;
  std::lock_guard lock(r.mu);
  std::vector<const detail::FamilyData*> fams;
  for (const auto& f : r.families) fams.push_back(&f);
  // Sorts pointers, leaving the registry's order alone because family ids are indices into it. The
  // pointers hold only while mu keeps the vector from growing.
  std::stable_sort(fams.begin(), fams.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* f : fams) detail::RenderFamily(r, *f, out);
  Writer w(out);
  // mu is held here, so a callback must not register a family, create or destroy a Collector, call
  // Render or Read, or make its thread's first count: each would lock mu again.
  for (auto& [id, fn] : r.collectors) fn(w);
  return out;
}

std::int64_t Read(const Family& f, std::initializer_list<std::size_t> idx) {
  Registry& r = Registry::Get();
  std::lock_guard lock(r.mu);
  return static_cast<std::int64_t>(detail::SumLocked(r, f.Slot(idx)));
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace metrics
