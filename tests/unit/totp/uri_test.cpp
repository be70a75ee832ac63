#include "totp/uri.hpp"

#include <gtest/gtest.h>

namespace totp {
namespace {

TEST(ProvisioningURI, LabelAndQueryInAlphabeticalOrder) {
  EXPECT_EQ(ProvisioningURI("Vantrel", "alice@example.test", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"),
            "otpauth://totp/Vantrel:alice@example.test"
            "?algorithm=SHA1&digits=6&issuer=Vantrel&period=30"
            "&secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
}

TEST(ProvisioningURI, EscapesLabelAsPathAndValuesAsSegments) {
  struct Case {
    const char* issuer;
    const char* account;
    const char* want;
  } cases[] = {
      // Plus and at sign stay; a space is %20 in the label and in the value.
      {"Vantrel", "a+b@x.test",
       "otpauth://totp/Vantrel:a+b@x.test?algorithm=SHA1&digits=6"
       "&issuer=Vantrel&period=30&secret=S"},
      {"Van trel", "a b",
       "otpauth://totp/Van%20trel:a%20b?algorithm=SHA1&digits=6"
       "&issuer=Van%20trel&period=30&secret=S"},
      // "?" and "#" would end the path; "%" must not start an escape.
      {"I?#%", "q?",
       "otpauth://totp/I%3F%23%25:q%3F?algorithm=SHA1&digits=6"
       "&issuer=I%3F%23%25&period=30&secret=S"},
      // "/", ";" and "," stay in the label but are encoded in a query value;
      // "$&+:=@" stay in both.
      {"a/b;c,d", "$&+:=@",
       "otpauth://totp/a/b;c,d:$&+:=@?algorithm=SHA1&digits=6"
       "&issuer=a%2Fb%3Bc%2Cd&period=30&secret=S"},
      // Unreserved marks stay; other ASCII marks and every non-ASCII byte are
      // encoded with upper-case hexadecimal.
      {"-_.~", "\"<>\\^`{|}\x7f\x01",
       "otpauth://totp/-_.~:%22%3C%3E%5C%5E%60%7B%7C%7D%7F%01"
       "?algorithm=SHA1&digits=6&issuer=-_.~&period=30&secret=S"},
      {"Vantrel", "jörg",
       "otpauth://totp/Vantrel:j%C3%B6rg?algorithm=SHA1&digits=6"
       "&issuer=Vantrel&period=30&secret=S"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProvisioningURI(c.issuer, c.account, "S"), c.want) << c.issuer << " / " << c.account;
  }
}

}  // namespace
}  // namespace totp
