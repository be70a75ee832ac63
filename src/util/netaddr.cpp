#include "util/netaddr.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "util/strings.hpp"

namespace util {

std::string_view HostOf(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return host_port;
    return host_port.substr(1, close - 1);
  }
  std::size_t colon = host_port.rfind(':');
  // A bare IPv6 address has several colons and no port.
  if (colon == std::string_view::npos || host_port.find(':') != colon) return host_port;
  return host_port.substr(0, colon);
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const std::uint8_t* b = v6.s6_addr;
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  if (b[10] == 0 && b[11] == 0) {  // ::1
    for (int i = 12; i < 15; ++i) {
      if (b[i] != 0) return false;
    }
    return b[15] == 1;
  }
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;  // ::ffff:127.x.y.z
}

}  // namespace util
