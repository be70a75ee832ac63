#include "totp/qr_svg.hpp"

#include <cstdint>
#include <exception>
#include <qrcodegen/qrcodegen.hpp>
#include <vector>

namespace totp {

namespace {

constexpr int kQuietZone = 4;

std::vector<qrcodegen::QrSegment> Segments(std::string_view content) {
  using qrcodegen::QrSegment;
  // makeSegments reads a C string; text with a NUL byte is never numeric or
  // alphanumeric, so it goes whole into one byte segment.
  if (content.find('\0') != std::string_view::npos) {
    return {QrSegment::makeBytes(std::vector<std::uint8_t>(content.begin(), content.end()))};
  }
  return QrSegment::makeSegments(std::string(content).c_str());
}

}  // namespace

util::Result<std::string> QRSVG(std::string_view content) {
  try {
    using qrcodegen::QrCode;
    QrCode qr = QrCode::encodeSegments(Segments(content), QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                       QrCode::MAX_VERSION,
                                       /*mask=*/-1, /*boostEcl=*/false);
    const int n = qr.getSize();
    const int total = n + 2 * kQuietZone;

    const std::string t = std::to_string(total);
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )" + t + " " + t +
                      R"(" shape-rendering="crispEdges"><rect width=")" + t + R"(" height=")" + t +
                      R"(" fill="#fff"/><path fill="#000" d=")";
    // About half of the modules are dark; each square takes about 16 bytes.
    svg.reserve(svg.size() + std::size_t(n) * std::size_t(n) * 8 + 16);
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        if (qr.getModule(x, y)) {
          svg += 'M';
          svg += std::to_string(x + kQuietZone);
          svg += ' ';
          svg += std::to_string(y + kQuietZone);
          svg += "h1v1h-1z";
        }
      }
    }
    svg += R"("/></svg>)";
    return svg;
  } catch (const std::exception& e) {
    return util::Fail(std::string(e.what()));
  }
}

}  // namespace totp
