/*
 * Builds the otpauth text by percent-encoding each variable piece and joining the pieces with
 * fixed separators. Both public escapers run the same byte loop and differ only in the reserved
 * characters they let through: the label takes the wider set, the query values the narrower one.
 */
#include "totp/uri.hpp"

#include "totp/params.hpp"

namespace totp {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9". The loop variable
// is unsigned, which keeps c >> 4 within 0 to 15 as an index into kHex.
template <class KeepReserved>
std::string Escape(std::string_view s, KeepReserved keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || keep(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view s) {
  return Escape(s, [](unsigned char c) {
    return c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' ||
           c == '=' || c == '@';
  });
}

std::string EscapePathSegment(std::string_view s) {
  return Escape(s, [](unsigned char c) {
    return c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

std::string ProvisioningURI(std::string_view issuer, std::string_view account_name,
                            std::string_view secret) {
  std::string label;
  label.append(issuer).append(":").append(account_name);

  // Query members in alphabetical order of their names.
  std::string uri = "otpauth://totp/" + EscapePath(label);
  uri += "?algorithm=" + EscapePathSegment(kAlgorithmName);
  uri += "&digits=" + std::to_string(kDigits);
  uri += "&issuer=" + EscapePathSegment(issuer);
  uri += "&period=" + std::to_string(kPeriod.count());
  uri += "&secret=" + EscapePathSegment(secret);
  return uri;
}

}  // namespace totp
