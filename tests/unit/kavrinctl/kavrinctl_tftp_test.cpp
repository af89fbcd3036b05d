/*
 * Tests that the command-line parser turns the tftp transport options into the nine-element
 * transport property array and the link name, and that it refuses bad usage with an EUsageError
 * naming the fault. Args builds a whole modbus command line around the options, and TempFile
 * writes a password file under KAVRIN_APPDATA. The fixture clears the proxy password variable
 * before and after each test, so a value set in one test cannot reach another.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tools/kavrinctl/ctl_request.h"

using namespace kavrin;
using namespace kavrin::ctl;

namespace {

// The call that ends every command line, after the options.
const std::vector<std::string> kCall = {"read-input", "49210", "2", "f32"};

std::vector<std::string> Args(std::vector<std::string> options) {
  // The subcommand goes first and kCall last, so Args({"--host", "h"}) gives: modbus --host h
  // read-input 49210 2 f32.
  options.insert(options.begin(), "modbus");
  options.insert(options.end(), kCall.begin(), kCall.end());
  return options;
}

// KAVRIN_APPDATA must be set, and its folder is made if missing. mkstemp fills in the six X's of
// path in place, which is why path.data() is passed.
std::string TempFile(const std::string& text) {
  std::filesystem::create_directories(std::getenv("KAVRIN_APPDATA"));
  std::string path = std::string(std::getenv("KAVRIN_APPDATA")) + "/pw-XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

class PasswordEnv : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv(kProxyPasswordEnv); }
  void TearDown() override { unsetenv(kProxyPasswordEnv); }
};

}  // namespace

TEST_F(PasswordEnv, TftpLinkArrays) {
  TCtlOptions o;
  ASSERT_TRUE(ParseCommandLine(Args({"--transport", "tftp", "--host", "gauge.local"}), o));
  // With only a host given, the port defaults to 69 and the read timeout to 4000. The proxy flag
  // is false and the proxy host, port, user and password are empty.
  EXPECT_EQ(BuildTransportProps(o),
            TVariant::Array({TVariant(int32_t{3}), TVariant("gauge.local"), TVariant(int32_t{69}),
                             TVariant(int32_t{4000}), TVariant(false), TVariant(""), TVariant(int32_t{0}),
                             TVariant(""), TVariant("")}));
  EXPECT_EQ(LinkName(o), "gauge.local:69");

  // Password from a file (its line end dropped), else from the environment.
  const std::string file = TempFile("s3cret\n");
  TCtlOptions p;
  ASSERT_TRUE(ParseCommandLine(
      Args({"--transport", "tftp", "--host", "10.0.0.5", "--udp-port", "6969", "--read-timeout", "700",
            "--proxy", "[::1]:1080", "--proxy-user", "op", "--proxy-password-file", file}),
      p));
  // The brackets of [::1] are stripped, the proxy flag turns true, and the file's line end is
  // dropped from the password.
  EXPECT_EQ(BuildTransportProps(p),
            TVariant::Array({TVariant(int32_t{3}), TVariant("10.0.0.5"), TVariant(int32_t{6969}),
                             TVariant(int32_t{700}), TVariant(true), TVariant("::1"), TVariant(int32_t{1080}),
                             TVariant("op"), TVariant("s3cret")}));
  // With no password file, element 8 takes the environment variable.
  setenv(kProxyPasswordEnv, "from-env", 1);
  TCtlOptions e;
  ASSERT_TRUE(ParseCommandLine(
      Args({"--transport", "tftp", "--host", "h", "--proxy", "p:1080", "--proxy-user", "op"}), e));
  EXPECT_EQ(BuildTransportProps(e)[8], TVariant("from-env"));
  unlink(file.c_str());
}

// Every case must throw. The message must hold the expected words, and must never echo "=x", so a
// password given inline stays out of the error.
TEST_F(PasswordEnv, BadTftpUsageIsRefused) {
  struct Case {
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {{"--transport", "tftp"}, "--host is required"},
      {{"--transport", "tftp", "--host", "h", "--udp-port", "0"}, "--udp-port must be a port number"},
      {{"--transport", "tftp", "--host", "h", "--udp-port", "65536"}, "--udp-port must be a port number"},
      {{"--transport", "tftp", "--host", "h", "--read-timeout", "-1"}, "--read-timeout must be between"},
      {{"--transport", "tftp", "--host", "h", "--proxy", "p"}, "--proxy expects HOST:PORT"},
      {{"--transport", "tftp", "--host", "h", "--proxy", "::1:80"}, "--proxy expects HOST:PORT"},
      {{"--transport", "tftp", "--host", "h", "--proxy", "p:1", "--proxy-password", "x"},
       "not taken on the command line"},
      {{"--transport", "tftp", "--host", "h", "--proxy-password=x"}, "not taken on the command line"},
      {{"--transport", "tftp", "--host", "h", "--proxy", "p:1", "--proxy-user", "u"}, "needs a password"},
      {{"--transport", "tftp", "--host", "h", "--proxy", "p:1", "--proxy-user", "u", "--proxy-password-file",
        "/nonexistent/pw"},
       "cannot read --proxy-password-file"},
      {{"--transport", "tftp", "--host", "h", "--proxy-user", "u"}, "need --proxy"},
      {{"--transport", "rs232", "--port", "/dev/null", "--host", "h"}, "need --transport tftp"},
  };
  for (const Case& c : cases) {
    TCtlOptions o;
    try {
      ParseCommandLine(Args(c.options), o);
      // Reached only when parsing returns instead of throwing, whatever it returned.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const EUsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("=x"), std::string::npos) << e.what();
    }
  }
}
