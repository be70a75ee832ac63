// The client address from forwarding headers: arbitrary peer text and
// X-Forwarded-For values must give either no address or a canonical one, and
// range lists must parse or be refused.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/helpers.hpp"
#include "util/netaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // "peer\nfield\nfield..."
  std::size_t nl = in.find('\n');
  http::Request req;
  req.remote_addr = std::string(in.substr(0, nl));
  while (nl != std::string_view::npos) {
    in.remove_prefix(nl + 1);
    nl = in.find('\n');
    req.headers.Add("X-Forwarded-For", std::string(in.substr(0, nl)));
  }
  static const util::AddrRanges trusted =
      *util::AddrRanges::Parse({"127.0.0.0/8", "::1/128", "10.0.0.0/8", "fd00::/8"});
  const std::string ip = server::ResolveClient(req, trusted).ip;
  if (!ip.empty() && util::CanonicalIP(ip) != ip) std::abort();
  (void)util::AddrRanges::Parse({req.remote_addr});
  return 0;
}
