// The otpauth Key URI that authenticator apps read from the QR code.
#pragma once

#include <string>
#include <string_view>

namespace totp {

// Percent-encodes for a URI path: unreserved characters and "$&+,/:;=@" stay,
// everything else (a space, "?", "%", every non-ASCII byte) becomes "%XX".
std::string EscapePath(std::string_view s);
// Percent-encodes a single path segment, used for query values: as EscapePath,
// but "/", ";" and "," are encoded too. A space is "%20", never "+".
std::string EscapePathSegment(std::string_view s);

// "otpauth://totp/ISSUER:ACCOUNT?algorithm=SHA1&digits=6&issuer=ISSUER&period=30&secret=SECRET"
// with the label and the values escaped as above.
std::string ProvisioningURI(std::string_view issuer, std::string_view account_name,
                            std::string_view secret);

}  // namespace totp
