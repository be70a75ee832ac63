/*
 * Talks to a server on the loopback address through a bare TCP socket, so a test controls the
 * exact bytes sent and sees the reply unprocessed. Read and ReadExactly take their bytes from
 * buf_, which Fill tops up from the socket. What lies beyond one reply stays there for the next
 * call, so several replies on one connection can be read in order. WaitClosed reads past buf_ and
 * discards what arrives, so it belongs at the end.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace httptest {

using Clock = std::chrono::steady_clock;

std::optional<std::string> RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first, as strncasecmp alone would accept a longer name with the
    // same beginning. The first match wins.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // A failed connection is not reported here. Send then fails at once, while reads run into
    // their timeout, because poll ignores a negative descriptor.
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a signal that ends the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::Fill(Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each pass, so interruptions by signals do not extend the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the peer has closed; callers get the same false as for an error or a timeout.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<RawResponse> RawClient::Read(bool head_only, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  RawResponse res;
  // Keeps the last header's line end so that the loop below finds one for every line. For
  // "HTTP/1.1 200 OK", "A: b" and the blank line, end is 21, head has 23 bytes and 25 are removed.
  std::string head = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  res.status_line = head.substr(0, line_end);
  // "HTTP/1.1 " takes 9 characters and the code 3 more, so a shorter line leaves the status at its
  // default.
  if (res.status_line.size() >= 12) res.status = std::atoi(res.status_line.c_str() + 9);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  // A reply to HEAD may state a length without sending a body, so waiting for one would time out.
  if (!head_only) {
    std::size_t length = 0;
    // Without the header the length is 0: body bytes then stay in buf_.
    if (auto cl = res.Header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    while (buf_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    res.body = buf_.substr(0, length);
    buf_.erase(0, length);
  }
  return res;
}

std::optional<std::string> RawClient::ReadExactly(std::size_t n,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (buf_.size() < n) {
    // On failure the bytes received so far stay in buf_ for a later call.
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::optional<std::chrono::milliseconds> RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) continue;  // discard whatever is still in flight
    // Reached on an orderly close and on a receive error such as a reset; both count as closed.
    // The result is the time since the call began.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
}

}  // namespace httptest
