// A throwaway redis-server on a free loopback port, for tests that stop,
// pause and restart the server under the client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testredis {

// Runs one redis-server child per LocalRedis object and controls it with signals. The constructor
// picks a port, makes a directory and calls Start, which forks the server and polls the port until
// it accepts a connection. Port, password and directory stay fixed for the object's life, so Stop
// and then Start give a server at the same address, but an empty one, since persistence is off.
inline bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A port nobody listens on right now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // sin_port is still zero, so the kernel picks the port in bind; getsockname then writes it back
  // into sa.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

class LocalRedis {
 public:
  explicit LocalRedis(std::string password) : password_(std::move(password)), port_(FreePort()) {
    char tmpl[] = "/tmp/th-redis-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    Start();
  }
  // The server is gone before its directory is, and the error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~LocalRedis() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& password() const { return password_; }

  // Starts the server on the same port and waits until it accepts connections.
  void Start() {
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--requirepass",
                                     password_,
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_,
                                     "--loglevel",
                                     "warning",
                                     "--logfile",
                                     dir_ + "/redis.log"};
    pid_ = ::fork();
    // argv points into the strings of args, which live until exec replaces the process. After a
    // failed exec, _exit ends the child without running the test program's exit handlers.
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    // Up to 500 tries 10 ms apart, so about five seconds; a server that died at once is noticed
    // only when they run out.
    for (int i = 0; i < 500 && !CanConnect(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!CanConnect(port_)) throw std::runtime_error("redis-server did not start");
  }

  // Ends the server the way an operator's stop would (SIGTERM) and waits for it.
  void Stop() {
    // A process stopped by Pause would not act on SIGTERM, so SIGCONT goes first; otherwise
    // waitpid would block.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Freezes the server: connections stay open, nothing is answered.
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }

 private:
  void Kill() {
    // SIGKILL ends a paused process too, so no SIGCONT is needed here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string password_;
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace testredis
