#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Logger, MemberOrderAndValueForms) {
  setenv("TZ", "UTC", 1);
  tzset();
  util::Time t{std::chrono::seconds(1782122929) + 120ms};
  std::string line = logging::Logger::Format(
      t, logging::Level::Warn, "audit: write failed",
      {{"text", "a\"b"}, {"int", 42}, {"neg", std::int64_t{-1}}, {"bool", false},
       {"error", util::Error("boom")}, {"dur", 1500ms}, {"at", t}});
  EXPECT_EQ(line,
            R"({"time":"2026-06-22T10:08:49.12Z","level":"WARN","msg":"audit: write failed",)"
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
    EXPECT_EQ(lines.size(), env == "dev" ? 2u : 1u) << env;
  }
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  std::string out;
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
  EXPECT_EQ(out.find("}{"), std::string::npos);
}

}  // namespace
