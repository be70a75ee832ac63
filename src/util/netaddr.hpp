// Listen and peer addresses as text: "host:port", IPv6 hosts in brackets.
#pragma once

#include <string_view>

namespace util {

// The host part of "host:port" without brackets ("" for ":8080"). Text
// without a port is taken as a host alone.
std::string_view HostOf(std::string_view host_port);

// True for an IP literal of the loopback networks (127.0.0.0/8, ::1, and
// IPv4-mapped 127.0.0.0/8) and for the name "localhost". Anything else,
// including other names and unparsable text, is not loopback.
bool IsLoopbackHost(std::string_view host);

}  // namespace util
