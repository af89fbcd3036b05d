#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavrin::test {
namespace fs = std::filesystem;

namespace {

fs::path MakeUnique(const fs::path& base, const std::string& prefix, bool ordinary) {
  fs::create_directories(base);
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + tmpl);
  // Below the test's data folder as an ordinary folder (mkdtemp makes it 0700): peers that run as
  // another user, in.tftpd as nobody, must reach the files a test puts there.
  if (ordinary)
    fs::permissions(tmpl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return tmpl;
}

}  // namespace

fs::path TestDataBase() {
  const char* base = std::getenv("KAVRIN_APPDATA");
  return base && *base ? fs::path(base) : fs::temp_directory_path();
}

TTempFolder::TTempFolder(const std::string& prefix)
    : FPath(MakeUnique(TestDataBase(), prefix, true)), FOwner(::getpid()) {}

TTempFolder::TTempFolder(const std::string& prefix, TSystemTemp)
    : FPath(MakeUnique(fs::temp_directory_path(), prefix, false)), FOwner(::getpid()) {}

TTempFolder::~TTempFolder() {
  if (::getpid() != FOwner) return;
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

fs::path CaseFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) throw std::logic_error("CaseFolder() outside a running test");
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  const fs::path dir = TestDataBase() / "cases" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

const fs::path& ProcessDataFolder() {
  // Made from the data folder the process started with: once a test points KAVRIN_APPDATA here, a
  // second look must not nest another folder inside.
  static const TTempFolder folder("p" + std::to_string(::getpid()));
  return folder.Path();
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadFolderText(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) all += ReadText(e.path());
  return all;
}

}  // namespace kavrin::test
