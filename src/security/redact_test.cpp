#include "security/redact.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/test_process.hpp"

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

// Real private keys made by ssh-keygen, in the OpenSSH format and in the PEM formats, embedded
// in messages: nothing of the key survives, the words before it do.
TEST(Redact, MasksKeysMadeBySshKeygen) {
  const auto dir = std::filesystem::temp_directory_path() / ("mvk-redact-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Key {
    const char* file;
    std::vector<std::string> args;
    const char* header;
  };
  const Key keys[] = {
      {"ed25519", {"-t", "ed25519"}, "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"rsa_pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "-----BEGIN RSA PRIVATE KEY-----"},
      {"ecdsa_pem", {"-t", "ecdsa", "-m", "PEM"}, "-----BEGIN EC PRIVATE KEY-----"},
      {"rsa_pkcs8", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, "-----BEGIN PRIVATE KEY-----"},
  };
  for (const auto& k : keys) {
    const auto path = (dir / k.file).string();
    std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-N", "", "-C", "test", "-f", path};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    const auto made = core::testing::run_process(argv);
    ASSERT_EQ(made.status, 0) << made.err;
    std::ifstream in(path);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string key = pem.str();
    ASSERT_EQ(key.rfind(k.header, 0), 0u) << key.substr(0, 40);
    const std::string body_line = key.substr(key.find('\n') + 1, 40);

    const std::string message = "cannot load key for user=alice passphrase=hunter2: " + key + "\ntrailing token=abc";
    const std::string out = redact_secrets(message);
    EXPECT_EQ(out, "cannot load key for user=alice passphrase=[REDACTED] [REDACTED PRIVATE KEY]") << k.file;
    EXPECT_EQ(out.find(body_line), std::string::npos);
    EXPECT_EQ(redact_secrets(key), "[REDACTED PRIVATE KEY]");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mvk::security
