// Folders the tests write into: every one lies below the test's own data folder ($KAVRIN_APPDATA, which
// ctest and tests/test_environment.cpp set to a private temporary folder) or the system's temporary
// folder, never in the user's data.
#pragma once

#include <filesystem>
#include <string>

namespace kavrin::test {

// $KAVRIN_APPDATA, else the system's temporary folder.
std::filesystem::path TestDataBase();

// A new folder of its own, named prefix plus a unique suffix, removed with all it holds when the object
// goes (in the process that made it: a forked child that exits leaves it alone). By default below
// TestDataBase(), readable by all like any folder there; InSystemTemp places it, private to the user, in
// the system's temporary folder: for socket paths that must stay short, or a folder another user must
// reach once the test opens it.
class TTempFolder {
 public:
  struct TSystemTemp {};
  static constexpr TSystemTemp InSystemTemp{};

  explicit TTempFolder(const std::string& prefix = "tmp");
  TTempFolder(const std::string& prefix, TSystemTemp);
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::string Str() const { return FPath.string(); }
  std::filesystem::path operator/(const std::string& name) const { return FPath / name; }

 private:
  std::filesystem::path FPath;
  int FOwner;  // process ID of the maker
};

// A fresh, empty folder for the running GoogleTest case, named after it, below TestDataBase()/cases.
std::filesystem::path CaseFolder();

// This process's own data folder: ctest runs the cases of one test program as processes of their own
// at once, so each process keeps its settings file and logs apart. Created on first use; removed when
// the process ends.
const std::filesystem::path& ProcessDataFolder();

// The whole content of a file ("" when it cannot be read).
std::string ReadText(const std::filesystem::path& file);
// Every file of a folder, one after the other ("" for a missing folder): the day logs of a log folder.
std::string ReadFolderText(const std::filesystem::path& folder);

}  // namespace kavrin::test
