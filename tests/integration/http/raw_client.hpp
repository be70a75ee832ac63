// A blocking test client that speaks raw bytes over TCP, so that tests can
// send malformed or partial requests and read replies exactly as sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httptest {

struct RawResponse {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of the header (case-insensitive name), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  // Reads one response; the body is read by Content-Length unless head_only.
  std::optional<RawResponse> Read(bool head_only = false,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads exactly n bytes.
  std::optional<std::string> ReadExactly(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the server closes the connection; returns the time it took,
  // or nullopt when it stayed open for the whole timeout.
  std::optional<std::chrono::milliseconds> WaitClosed(std::chrono::milliseconds timeout);

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);  // false on EOF/timeout/error

  int fd_ = -1;
  std::string buf_;
};

}  // namespace httptest
