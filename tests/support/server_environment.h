// The server's singletons for a test program of transports: this process's own data folder as
// KAVRIN_APPDATA with a settings file that keeps debug lines, a log keeper writing into it, the server
// factory, and the link and master kinds the program registers:
//   const auto* const kEnvironment =
//       ::testing::AddGlobalTestEnvironment(new TServerEnvironment([] { RegisterTFTPTransport(); }));
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace kavrin::test {

class TServerEnvironment : public ::testing::Environment {
 public:
  // registerKinds runs once the factory exists.
  explicit TServerEnvironment(std::function<void()> registerKinds)
      : FRegisterKinds(std::move(registerKinds)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  std::function<void()> FRegisterKinds;
};

// The log keeper's folder in the environment's data folder.
std::filesystem::path ServerLogFolder();
// Everything the log keeper has written so far (after it has written what it was given).
std::string ServerLogText();

}  // namespace kavrin::test
