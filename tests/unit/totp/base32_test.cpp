#include "totp/base32.hpp"

#include <gtest/gtest.h>

namespace totp {
namespace {

// RFC 4648 section 10, without the padding that the encoder leaves out.
TEST(Base32, EncodesRFC4648VectorsWithoutPadding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "MY"},
               {"fo", "MZXQ"},
               {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) EXPECT_EQ(Base32Encode(c.in), c.out) << c.in;
}

TEST(Base32, DecodesPaddedText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"MY======", "f"},
               {"MZXQ====", "fo"},
               {"MZXW6===", "foo"},
               {"MZXW6YQ=", "foob"},
               {"MZXW6YTB", "fooba"},
               {"MZXW6YTBOI======", "foobar"}};
  for (const auto& c : cases) {
    auto got = Base32Decode(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(Base32, RefusesMalformedText) {
  const char* cases[] = {
      "MY",                // not a multiple of 8
      "M=======",          // one data character carries no whole byte
      "MZX=====",          // three data characters neither
      "MZXW6Y==",          // six data characters neither
      "MY======MZXW6YTB",  // padding before the last group
      "MY==A===",          // data after padding
      "mzxw6ytb",          // lower case is the caller's business
      "MZXW6YT1",          // 1 is not in the alphabet
      "MZXW6YT8",          // 8 neither
      "========",          // padding only
  };
  for (const char* c : cases) EXPECT_FALSE(Base32Decode(c).has_value()) << c;
}

}  // namespace
}  // namespace totp
