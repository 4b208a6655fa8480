#include "security/redact.hpp"

#include <gtest/gtest.h>

namespace mvk::security {
namespace {

TEST(Redact, Rules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"nothing to hide here", "nothing to hide here"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END", "[REDACTED PRIVATE KEY]"},
      {"key: -----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY----- after password=x",
       "key: [REDACTED PRIVATE KEY]"},
      {"password=a -----BEGIN x", "password=[REDACTED] [REDACTED PRIVATE KEY]"},
      {"-----begin private key password", "-----begin private key password"},
      {"PassWord = hunter2 ok", "PassWord = [REDACTED] ok"},
      {"PASSWORD  :  x", "PASSWORD  :  [REDACTED]"},
      {"the password is wrong, the token expired", "the password is wrong, the token expired"},
      {"\"password\": \"x\"", "\"password\": \"x\""},
      {"password", "password"},
      {"password1=x", "password1=x"},
      {"user=a&password=b&x=1", "user=a&password=[REDACTED]&x=1"},
      {"a=1,passwd=2;c=3", "a=1,passwd=[REDACTED];c=3"},
      {"db_password=abc", "db_password=[REDACTED]"},
      {"client_secret_token=abc", "client_secret_token=[REDACTED]"},
      {"token=1 password=2", "token=[REDACTED] password=[REDACTED]"},
      {"api_key:k secret=s", "api_key:[REDACTED] secret=[REDACTED]"},
      {"passphrase=runs to the end", "passphrase=[REDACTED] to the end"},
      {"password=", "password=[REDACTED]"},
      {"password=\tx", "password=[REDACTED]\tx"},  // a tab is not skipped, it ends the value
      {"password=&x", "password=[REDACTED]&x"},
      {"token=abc\xe2\x80\x83rest", "token=[REDACTED]\xe2\x80\x83rest"},
      {"token=abc\xe2\x80\x8brest", "token=[REDACTED]"},  // zero-width space is no White_Space
      {"SECRET=x\xc3\xa9y z", "SECRET=[REDACTED] z"},
      {"p\xc3\xa4ssword=x", "p\xc3\xa4ssword=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mvk::security
