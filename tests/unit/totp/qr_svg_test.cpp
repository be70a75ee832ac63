#include "totp/qr_svg.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "support/matchers.hpp"

namespace totp {
namespace {

using testsupport::IsOk;

// A provisioning URI of 130 bytes: byte mode, version 8 at level M.
const std::string kURI =
    "otpauth://totp/Vantrel:alice@example.test?algorithm=SHA1&digits=6&issuer=Vantrel"
    "&period=30&secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

const std::string kPrefix = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )";

// The side of the view box, read back from the document.
int ViewBoxSide(const std::string& svg) {
  const std::string key = R"(viewBox="0 0 )";
  std::size_t at = svg.find(key);
  if (at == std::string::npos) return -1;
  int w = 0, h = 0;
  if (std::sscanf(svg.c_str() + at + key.size(), "%d %d\"", &w, &h) != 2 || w != h) return -1;
  return w;
}

// The dark modules as (x, y) in view-box units, in the order drawn; fails the
// test on anything in the path data but "M<x> <y>h1v1h-1z" squares.
std::vector<std::pair<int, int>> Squares(const std::string& svg) {
  std::vector<std::pair<int, int>> out;
  std::size_t at = svg.find(" d=\"");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no path data";
    return out;
  }
  const char* p = svg.c_str() + at + 4;
  while (*p != '"') {
    int x = 0, y = 0, used = 0;
    if (std::sscanf(p, "M%d %dh1v1h-1z%n", &x, &y, &used) != 2 || used == 0) {
      ADD_FAILURE() << "unexpected path data at: " << std::string(p).substr(0, 20);
      break;
    }
    out.emplace_back(x, y);
    p += used;
  }
  return out;
}

std::string RunCommand(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::array<char, 4096> buf{};
  std::string out;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(QRSVG, DocumentForAProvisioningURI) {
  auto svg = QRSVG(kURI);
  ASSERT_THAT(svg, IsOk());
  ASSERT_EQ(kURI.size(), 130u);

  const std::string head = kPrefix + R"(57 57" shape-rendering="crispEdges">)"
                                     R"(<rect width="57" height="57" fill="#fff"/>)"
                                     R"(<path fill="#000" d="M4 4h1v1h-1z)";
  EXPECT_EQ(svg->substr(0, head.size()), head);
  EXPECT_TRUE(svg->ends_with(R"(h1v1h-1z"/></svg>)"));
  EXPECT_EQ(svg->find('\n'), std::string::npos);

  // Row by row, left to right, inside the 4-module quiet zone.
  auto squares = Squares(*svg);
  ASSERT_FALSE(squares.empty());
  for (std::size_t i = 0; i < squares.size(); ++i) {
    auto [x, y] = squares[i];
    EXPECT_TRUE(x >= 4 && x < 53 && y >= 4 && y < 53) << x << "," << y;
    if (i > 0) {
      auto [px, py] = squares[i - 1];
      EXPECT_TRUE(py < y || (py == y && px < x)) << "out of order at " << x << "," << y;
    }
  }
}

TEST(QRSVG, DecodesBackToTheText) {
  auto svg = QRSVG(kURI);
  ASSERT_TRUE(svg.has_value());
  const auto dir =
      std::filesystem::temp_directory_path() / ("totp-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto svg_path = dir / "code.svg";
  const auto png_path = dir / "code.png";
  std::ofstream(svg_path) << *svg;

  RunCommand("rsvg-convert -w 570 -h 570 -o " + png_path.string() + " " + svg_path.string());
  const std::string decoded = RunCommand("zbarimg --quiet --raw " + png_path.string());
  EXPECT_EQ(decoded, kURI + "\n");
  std::filesystem::remove_all(dir);
}

// Whole-text mode choice and the smallest version, all at level M (no
// boosting even where a version has room for a higher level).
TEST(QRSVG, ModeVersionAndLevel) {
  struct Case {
    std::string text;
    int side;  // modules + 8
  } cases[] = {
      {std::string(34, '7'), 29},  // numeric: 34 digits fill version 1
      {std::string(35, '7'), 33},
      {std::string(20, 'A'), 29},  // alphanumeric: 20 characters fill version 1
      {std::string(21, 'A'), 33},
      {std::string(14, 'a'), 29},  // bytes: 14 fill version 1
      {std::string(15, 'a'), 33},
      // One lower-case letter makes the whole text bytes (version 3), where
      // mixed segments would have fitted version 2.
      {std::string(33, '7') + "a", 37},
      {std::string("a\0b", 3), 29},  // a NUL byte is data, not the end
      {"", 29},
      {kURI, 57},
      {std::string(2331, 'a'), 185},  // the most bytes version 40 holds at level M
  };
  for (const auto& c : cases) {
    auto svg = QRSVG(c.text);
    ASSERT_TRUE(svg.has_value()) << c.text.size() << ": " << svg.error().text();
    EXPECT_EQ(ViewBoxSide(*svg), c.side) << c.text.substr(0, 40);
    // Format bits 14 and 13 sit at modules (0, 8) and (1, 8); masked with
    // 0x5412, level M reads as dark, light.
    auto squares = Squares(*svg);
    std::set<std::pair<int, int>> dark(squares.begin(), squares.end());
    EXPECT_TRUE(dark.count({4, 12})) << c.text.substr(0, 40);
    EXPECT_FALSE(dark.count({5, 12})) << c.text.substr(0, 40);
  }
}

TEST(QRSVG, RefusesTextBeyondVersion40) {
  auto svg = QRSVG(std::string(2332, 'a'));
  ASSERT_FALSE(svg.has_value());
  EXPECT_FALSE(svg.error().text().empty());
}

}  // namespace
}  // namespace totp
