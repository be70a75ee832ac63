/*
 * Tests the logger through its formatted lines: the JSON form of values, the level threshold, the
 * request id taken from the surrounding scope, and writes from several threads. Apart from the
 * direct call to Format, each test passes a sink that collects what the logger emits, so no real
 * output is involved.
 */
#include "logging/logging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/context.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Logger, MemberOrderAndValueForms) {
  // Fixes the zone so the expected text does not depend on the machine; tzset makes the C library
  // pick up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  // The 120 ms print as ".12", with the trailing zero dropped. Durations come out in nanoseconds,
  // so 1500ms gives 1500000000.
  util::Time t{std::chrono::seconds(1782122929) + 120ms};
  std::string line = logging::Logger::Format(t, logging::Level::Warn, "audit: write failed",
                                             {{"text", "a\"b"},
                                              {"int", 42},
                                              {"neg", std::int64_t{-1}},
                                              {"bool", false},
                                              {"error", util::Error("boom")},
                                              {"dur", 1500ms},
                                              {"at", t}});
  EXPECT_EQ(line, R"({"time":"2026-06-22T10:08:49.12Z","level":"WARN","msg":"audit: write failed",)"
                  R"("text":"a\"b","int":42,"neg":-1,"bool":false,"error":"boom","dur":1500000000,)"
                  R"("at":"2026-06-22T10:08:49.12Z"})"
                  "\n");
  unsetenv("TZ");
  tzset();
}

TEST(Logger, DebugOnlyInDev) {
  for (std::string env : {"dev", "prod", "Dev", ""}) {
    std::vector<std::string> lines;
    auto log = logging::New(env, [&](std::string_view l) { lines.emplace_back(l); });
    log->Debug("d");
    log->Info("i");
    // Only the exact string "dev" lets the debug record through; "Dev" and the empty string behave
    // like "prod".
    EXPECT_EQ(lines.size(), env == "dev" ? 2u : 1u) << env;
  }
}

TEST(Logger, ThresholdFromLevelOrEnv) {
  struct Case {
    // A non-empty level overrides the environment in both directions; an empty one falls back to
    // the environment's default.
    std::string env, level;
    std::string written;  // initials of the records that pass
  } cases[] = {
      {"dev", "", "DIWE"},    {"prod", "", "IWE"},   {"prod", "debug", "DIWE"},
      {"dev", "info", "IWE"}, {"dev", "warn", "WE"}, {"prod", "error", "E"},
  };
  for (const auto& c : cases) {
    std::string got;
    auto log = logging::New(c.env, c.level, [&](std::string_view l) {
      // The searched text is 9 characters long, so this takes the first letter of the level.
      got += l.substr(l.find("\"level\":\"") + 9, 1);
    });
    log->Debug("d");
    log->Info("i");
    log->Warn("w");
    log->Error("e");
    EXPECT_EQ(got, c.written) << c.env << "/" << c.level;
  }
  EXPECT_FALSE(logging::ParseLevel("INFO"));
  EXPECT_FALSE(logging::ParseLevel(""));
}

TEST(Logger, RequestIDLastWhileInScope) {
  std::vector<std::string> lines;
  auto log = logging::New("prod", [&](std::string_view l) { lines.emplace_back(l); });
  const std::string outer = "req-1", inner = "req-2", empty;
  log->Info("before", {{"k", 1}});
  {
    // The scope receives a pointer, so the id strings are declared outside the blocks and outlive
    // the scopes.
    logging::RequestScope a(&outer);
    log->Info("outer", {{"k", 1}});
    {
      logging::RequestScope b(&inner);
      log->Info("inner");
    }
    log->Info("outer again");
    // An empty id hides the outer one, and the record has no request_id member at all.
    logging::RequestScope none(&empty);
    log->Info("empty id");
  }
  log->Info("after");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].ends_with(R"("msg":"before","k":1})"
                                 "\n"));
  EXPECT_TRUE(lines[1].ends_with(R"("msg":"outer","k":1,"request_id":"req-1"})"
                                 "\n"));
  EXPECT_TRUE(lines[2].ends_with(R"("msg":"inner","request_id":"req-2"})"
                                 "\n"));
  EXPECT_TRUE(lines[3].ends_with(R"("request_id":"req-1"})"
                                 "\n"));
  EXPECT_EQ(lines[4].find("request_id"), std::string::npos);
  EXPECT_EQ(lines[5].find("request_id"), std::string::npos);
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  std::string out;
  // The sink appends to a plain string without a lock, so the test relies on the logger calling it
  // from one thread at a time.
  auto log = logging::New("prod", [&](std::string_view l) { out += l; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) log->Info("msg", {{"thread", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  std::size_t lines = 0, pos = 0;
  while ((pos = out.find('\n', pos)) != std::string::npos) {
    ++lines;
    ++pos;
  }
  EXPECT_EQ(lines, 2000u);
  // Two records joined without a newline between them would show up as "}{".
  EXPECT_EQ(out.find("}{"), std::string::npos);
}

}  // namespace
