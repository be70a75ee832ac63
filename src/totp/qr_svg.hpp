// Renders text as a QR code in a small one-line SVG document.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace totp {

// Encodes `content` at error-correction level M (whole-text mode choice:
// numeric, alphanumeric or 8-bit bytes; smallest version; lowest-penalty mask;
// no level boosting) and draws each dark module as a unit square, offset by a
// 4-module quiet zone on a white background. Fails when the text does not fit
// version 40.
util::Result<std::string> QRSVG(std::string_view content);

}  // namespace totp
