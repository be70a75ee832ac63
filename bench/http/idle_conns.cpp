// Opens many keep-alive connections, sends one request on each, then holds
// them idle; prints a line when all are open, waits, and checks that every
// connection still answers a second request.
//
//   http_idle_conns PORT COUNT HOLD_SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kRequest[] = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";

// Sends the request and reads until a full reply head and a body end in "}\n".
bool RoundTrip(int fd) {
  if (send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) return false;
  std::string got;
  char buf[1024];
  while (got.find("}\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT HOLD_SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const int hold = std::atoi(argv[3]);

  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !RoundTrip(fd)) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("open %d\n", count);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));

  int alive = 0;
  for (int fd : fds) alive += RoundTrip(fd) ? 1 : 0;
  std::printf("alive %d of %d after %ds idle\n", alive, count, hold);
  for (int fd : fds) close(fd);
  return alive == count ? 0 : 1;
}
