/*
 * Tests metric families, histograms and collectors by updating them and reading back either a
 * single series or the rendered text exposition. The families at namespace scope appear in Render
 * without further registration and are shared by the tests, as is the process-wide Enable switch.
 * Counts therefore carry over from one test to the next.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kind = metrics::Family::Kind;

// The lines of the exposition that belong to one family.
std::string FamilyText(const std::string& all, const std::string& name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\n', pos);
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    // For a HELP or TYPE line, the search from position 2 finds the space after the keyword, so
    // bare begins with the family name.
    std::string bare = line.starts_with("# ") ? line.substr(line.find(' ', 2) + 1) : line;
    // The name must be followed by a space, a label brace or an underscore; the underscore lets in
    // a histogram's _bucket, _sum and _count lines.
    if (bare.starts_with(name) && (bare.size() == name.size() ||
                                   std::string(" {_").find(bare[name.size()]) != std::string::npos))
      out += line + "\n";
  }
  return out;
}

// Series are addressed by the position of each label value, so {1, 1} is kind b"q with result
// error. The newline, backslash and quote are there to exercise escaping.
metrics::Family test_counter(Kind::kCounter, "tarnhold_test_events_total",
                             "Events.\nSecond \\ line.",
                             {{"kind", {"a", "b\"q"}}, {"result", {"ok", "error"}}});
metrics::Family test_gauge(Kind::kGauge, "tarnhold_test_open", "Open things.");
// Bucket bounds are in seconds, and the route label starts with "/x" and has room for 4 values.
metrics::Histogram test_hist("tarnhold_test_seconds", "Durations.", {0.001, 0.01},
                             {{"route", {"/x"}, 4}});

TEST(Metrics, CountsNothingUntilEnabled) {
  metrics::Enable(false);
  test_counter.Add({0, 0});
  EXPECT_EQ(metrics::Read(test_counter, {0, 0}), 0);
  // Turned on again because the switch affects the tests that follow.
  metrics::Enable(true);
}

TEST(Metrics, ThreadsMergeAtScrapeAndEndedThreadsKeepTheirCounts) {
  metrics::Enable(true);
  // The counter may already hold counts from earlier runs of this test in the process, so only the
  // difference is checked.
  const auto before = metrics::Read(test_counter, {1, 1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) test_counter.Add({1, 1});
    });
  }
  for (auto& th : threads) th.join();
  // The threads have ended by now, so their 4 * 1000 increments must have outlived them.
  EXPECT_EQ(metrics::Read(test_counter, {1, 1}) - before, 4000);
}

TEST(Metrics, ExpositionFormat) {
  metrics::Enable(true);
  test_counter.Add({0, 1}, 2);
  test_gauge.Add({}, 3);
  test_gauge.Add({}, -5);
  // Returns the position of a label value added at run time, which Observe then takes like a
  // preset one.
  std::size_t y = test_hist.Value(0, "/y\n");
  test_hist.Observe({0}, 500us);  // first bucket
  test_hist.Observe({0}, 1ms);    // first bucket: bounds are inclusive
  test_hist.Observe({0}, 2s);     // +Inf only
  test_hist.Observe({y}, 5ms);
  const std::string all = metrics::Render();

  // Series that were not incremented are still written, with 0. The last value is read back
  // because it depends on whether the thread test ran before.
  EXPECT_EQ(FamilyText(all, "tarnhold_test_events_total"),
            "# HELP tarnhold_test_events_total Events.\\nSecond \\\\ line.\n"
            "# TYPE tarnhold_test_events_total counter\n"
            "tarnhold_test_events_total{kind=\"a\",result=\"ok\"} 0\n"
            "tarnhold_test_events_total{kind=\"a\",result=\"error\"} 2\n"
            "tarnhold_test_events_total{kind=\"b\\\"q\",result=\"ok\"} 0\n"
            "tarnhold_test_events_total{kind=\"b\\\"q\",result=\"error\"} " +
                std::to_string(metrics::Read(test_counter, {1, 1})) + "\n");
  EXPECT_EQ(FamilyText(all, "tarnhold_test_open"),
            "# HELP tarnhold_test_open Open things.\n"
            "# TYPE tarnhold_test_open gauge\n"
            "tarnhold_test_open -2\n");
  // Buckets are cumulative: 500us and 1ms make 2 in both finite buckets, and the 2s observation
  // raises only +Inf to 3. The sum is 0.0005 + 0.001 + 2 = 2.0015.
  EXPECT_EQ(FamilyText(all, "tarnhold_test_seconds"),
            "# HELP tarnhold_test_seconds Durations.\n"
            "# TYPE tarnhold_test_seconds histogram\n"
            "tarnhold_test_seconds_bucket{route=\"/x\",le=\"0.001\"} 2\n"
            "tarnhold_test_seconds_bucket{route=\"/x\",le=\"0.01\"} 2\n"
            "tarnhold_test_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
            "tarnhold_test_seconds_sum{route=\"/x\"} 2.0015\n"
            "tarnhold_test_seconds_count{route=\"/x\"} 3\n"
            "tarnhold_test_seconds_bucket{route=\"/y\\n\",le=\"0.001\"} 0\n"
            "tarnhold_test_seconds_bucket{route=\"/y\\n\",le=\"0.01\"} 1\n"
            "tarnhold_test_seconds_bucket{route=\"/y\\n\",le=\"+Inf\"} 1\n"
            "tarnhold_test_seconds_sum{route=\"/y\\n\"} 0.005\n"
            "tarnhold_test_seconds_count{route=\"/y\\n\"} 1\n");
}

TEST(Metrics, LabelValuesStopAtCapacity) {
  // The capacity of 2 includes the preset "none", which leaves room for one more value.
  metrics::Family f(Kind::kCounter, "tarnhold_test_capped_total", "Capped.",
                    {{"route", {"none"}, 2}});
  EXPECT_EQ(f.Value(0, "none"), 0u);
  EXPECT_EQ(f.Value(0, "/a"), 1u);
  EXPECT_EQ(f.Value(0, "/a"), 1u);
  // Beyond the room given, values share the last series instead of growing.
  EXPECT_EQ(f.Value(0, "/b"), 1u);
}

TEST(Metrics, CollectorsWriteUntilDestroyed) {
  {
    metrics::Collector c([](metrics::Writer& w) { w.Gauge("tarnhold_test_pool", "Pool.", 7); });
    // The leading newline ties the match to the start of a sample line, not to its HELP or TYPE
    // line.
    EXPECT_NE(metrics::Render().find("\ntarnhold_test_pool 7\n"), std::string::npos);
  }
  // Searched without the newline, so leftover HELP or TYPE lines would be caught too.
  EXPECT_EQ(metrics::Render().find("tarnhold_test_pool"), std::string::npos);
}

TEST(Metrics, ProcessFigures) {
  metrics::RegisterProcessCollector();
  const std::string all = metrics::Render();
  // The values differ between runs, so only the names are checked; the closing brace or space
  // ensures that a full name matched.
  for (const char* name : {"tarnhold_build_info{version=", "tarnhold_process_start_time_seconds ",
                           "tarnhold_process_resident_memory_bytes ", "tarnhold_process_open_fds ",
                           "tarnhold_process_cpu_seconds_total "}) {
    EXPECT_NE(all.find(std::string("\n") + name), std::string::npos) << name;
  }
}

}  // namespace
