// The log records a component under test writes, kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace testsupport {

class LogSink {
 public:
  // A logger at level min writing into this sink; the sink must outlive it.
  std::shared_ptr<logging::Logger> Logger(logging::Level min = logging::Level::Debug) {
    return std::make_shared<logging::Logger>(min, [this](std::string_view l) { Write(l); });
  }

  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding every fragment.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> fragments) {
    std::vector<std::string> found;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto f : fragments) all = all && l.find(f) != std::string::npos;
      if (all) found.push_back(l);
    }
    return found;
  }
  // The one line holding every fragment; fails the test unless exactly one does.
  std::string Find(std::initializer_list<std::string_view> fragments) {
    std::vector<std::string> found = Matching(fragments);
    EXPECT_EQ(found.size(), 1u) << "log lines: " << Joined();
    return found.empty() ? std::string() : found[0];
  }
  std::string Joined() {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
