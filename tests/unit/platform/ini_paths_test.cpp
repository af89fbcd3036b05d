/*
 * Tests the lookup of the data folder and the INI reader and writer used for the server's
 * settings. GetSpecialFolderPath takes its base from KAVRIN_APPDATA, then XDG_DATA_HOME, then HOME
 * with .local/share, and the data, log and INI paths are built below that base. ScopedEnv sets
 * those variables for one block. The TIniFile tests load a file or find it absent, read values
 * with defaults, write changes and save with UpdateFile. Saving must keep unrelated keys,
 * comments, blank lines and line ends, leave no temporary files, report failure and leave the
 * process umask as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/ini.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

using test::ReadText;

// Each test case gets its own folder from the test support code, so files written by one case
// never meet another's.
fs::path TestDir() {
  return test::CaseFolder();
}

// Binary mode writes the given line ends byte for byte, which the CR LF cases rely on.
void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The previous value is saved before the change, so the destructor can put it back, or unset a
  // variable that did not exist before. A null value unsets the variable instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Stores the constructor's pointer, not a copy, so the name must outlive the object; the tests
  // pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The blocks run the choices in priority order. KAVRIN_APPDATA wins even when XDG_DATA_HOME is
// set, XDG_DATA_HOME is used when the first is absent, and an empty XDG_DATA_HOME counts as unset,
// so HOME decides.
TEST(Paths, BaseFolderChoice) {
  const fs::path dir = TestDir();
  {
    ScopedEnv a("KAVRIN_APPDATA", dir.c_str());
    ScopedEnv x("XDG_DATA_HOME", "/elsewhere");
    EXPECT_EQ(GetSpecialFolderPath(), dir.string());
  }
  {
    ScopedEnv a("KAVRIN_APPDATA", nullptr);
    ScopedEnv x("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(GetSpecialFolderPath(), "/xdg/data");
  }
  {
    ScopedEnv a("KAVRIN_APPDATA", nullptr);
    ScopedEnv x("XDG_DATA_HOME", "");
    ScopedEnv h("HOME", "/home/someone");
    EXPECT_EQ(GetSpecialFolderPath(), "/home/someone/.local/share");
  }
}

// The data folder is the base plus Kavrin/KavrinSrv21. GetIniFileName(false) only builds the path,
// while true also makes the folder; neither makes the Logs folder.
TEST(Paths, DataFolderAndFilesBelowIt) {
  const fs::path dir = TestDir();
  ScopedEnv a("KAVRIN_APPDATA", dir.c_str());
  const fs::path data = dir / "Kavrin" / "KavrinSrv21";
  EXPECT_EQ(GetServerDataDir(), data.string());
  EXPECT_EQ(GetLogDir(), (data / "Logs").string());
  EXPECT_EQ(GetIniFileName(false), (data / "KavrinSrv.ini").string());
  EXPECT_FALSE(fs::exists(data));  // without create nothing is made
  EXPECT_EQ(GetIniFileName(true), (data / "KavrinSrv.ini").string());
  EXPECT_TRUE(fs::is_directory(data));  // created with its parents
  EXPECT_FALSE(fs::exists(data / "Logs"));
}

// A missing file still reports Loaded, and every read returns the caller's default.
TEST(Ini, MissingFileGivesDefaults) {
  const fs::path dir = TestDir();
  TIniFile ini((dir / "absent.ini").string());
  EXPECT_TRUE(ini.Loaded());
  // The server's keys and their defaults.
  EXPECT_FALSE(ini.ReadBool("Main", "HighPriority", false));
  EXPECT_TRUE(ini.ReadBool("Main", "TenBitsForAll", true));
  EXPECT_FALSE(ini.ReadBool("Main", "EthernetRs", false));
  EXPECT_EQ(ini.ReadInteger("Com", "ByteTimeoutMultiplier", 5), 5);
  EXPECT_TRUE(ini.ReadBool("LogKeeper", "NoDebugMessages", true));
  EXPECT_TRUE(ini.ReadBool("LogKeeper", "KeepLog", true));
  EXPECT_EQ(ini.ReadString("LogKeeper", "LogDir", "def"), "def");
  EXPECT_FALSE(fs::exists(dir / "absent.ini"));  // reading never creates the file
}

// A folder at the file's path makes Loaded false. Reads still give the defaults, and UpdateFile
// fails instead of removing the folder to write the file.
TEST(Ini, AFolderInPlaceOfTheFileIsNotLoadedAndNeverReplaced) {
  const fs::path dir = TestDir();
  const fs::path path = dir / "KavrinSrv.ini";
  fs::create_directories(path / "inside");
  TIniFile ini(path.string());
  EXPECT_FALSE(ini.Loaded());
  EXPECT_TRUE(ini.ReadBool("Main", "TenBitsForAll", true));
  ini.WriteBool("Main", "TenBitsForAll", false);
  EXPECT_FALSE(ini.UpdateFile());
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

// Expected results for one raw value: ReadInteger with default 77, and ReadBool with each default.
// Where the two bool columns differ, the text did not parse as an integer and ReadBool returned
// the default.
struct ValueCase {
  const char* text;
  int asInteger;  // with default 77
  bool asBoolTrueDefault;
  bool asBoolFalseDefault;
};

// Integer text may have blanks around it and a 0x or $ hex prefix. Trailing junk or a number too
// large for an int falls back to the default, and any nonzero integer reads as true. String values
// come back byte for byte, non-ASCII included.
TEST(Ini, ReadsValuesAsTheConfiguratorWritesThem) {
  const ValueCase cases[] = {
      {"1", 1, true, true},       {"0", 0, false, false},           {"2", 2, true, true},
      {"-3", -3, true, true},     {" 7 ", 7, true, true},           {"0x10", 16, true, true},
      {"$1F", 31, true, true},    {"abc", 77, true, false},         {"", 77, true, false},
      {"12abc", 77, true, false}, {"99999999999", 77, true, false},
  };
  const fs::path dir = TestDir();
  std::string text = "[S]\n";
  for (size_t i = 0; i < std::size(cases); ++i) text += "k" + std::to_string(i) + "=" + cases[i].text + "\n";
  text += "[LogKeeper]\nLogDir=/var/log/кавр\n";
  WriteText(dir / "s.ini", text);
  TIniFile ini((dir / "s.ini").string());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(ini.ReadInteger("S", key, 77), cases[i].asInteger) << cases[i].text;
    EXPECT_EQ(ini.ReadBool("S", key, true), cases[i].asBoolTrueDefault) << cases[i].text;
    EXPECT_EQ(ini.ReadBool("S", key, false), cases[i].asBoolFalseDefault) << cases[i].text;
  }
  EXPECT_EQ(ini.ReadString("LogKeeper", "LogDir", ""), "/var/log/кавр");
  EXPECT_EQ(ini.ReadString("logkeeper", "logdir", ""), "/var/log/кавр");  // names are case-insensitive
}

// Writes into a file that already has a comment and another section, then reopens it. Booleans
// must now be stored as 1 and 0, the untouched keys must still read back, and only keys that were
// actually written may exist.
TEST(Ini, WritesBooleansAsOneAndZeroAndKeepsOtherKeys) {
  const fs::path dir = TestDir();
  const fs::path file = dir / "KavrinSrv.ini";
  WriteText(file, "[Main]\nTenBitsForAll=0\n; a note\n[Other]\nx=y\n");
  {
    TIniFile ini(file.string());
    ini.WriteBool("LogKeeper", "KeepLog", true);
    ini.WriteBool("LogKeeper", "NoDebugMessages", false);
    ini.WriteInteger("Com", "ByteTimeoutMultiplier", 9);
    ini.WriteString("Main", "EthernetRs", "1");
    ASSERT_TRUE(ini.UpdateFile());
  }
  const std::string text = ReadText(file);
  EXPECT_NE(text.find("KeepLog=1"), std::string::npos) << text;
  EXPECT_NE(text.find("NoDebugMessages=0"), std::string::npos) << text;
  EXPECT_NE(text.find("ByteTimeoutMultiplier=9"), std::string::npos) << text;
  TIniFile again(file.string());
  EXPECT_FALSE(again.ReadBool("Main", "TenBitsForAll", true));
  EXPECT_TRUE(again.ReadBool("Main", "EthernetRs", false));
  EXPECT_EQ(again.ReadString("Other", "x", ""), "y");
  EXPECT_TRUE(again.ValueExists("LogKeeper", "KeepLog"));
  EXPECT_FALSE(again.ValueExists("LogKeeper", "LogDir"));
  // No temporary files left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// A file written back keeps the layout it was read with: the blank lines between sections and its line
// ends. The writer of the library puts two blank lines before every section and LF line ends.
TEST(Ini, WritingBackKeepsBlankLinesAndLineEnds) {
  // Each case writes KeepLog=0 into the before text and expects the after text byte for byte. A
  // section added to a CR LF file gets a blank line and CR LF ends as well.
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file yet
    const char* after;
  } cases[] = {
      {"one blank line", "[Main]\nA=1\n\n[LogKeeper]\nKeepLog=1\n",
       "[Main]\nA=1\n\n[LogKeeper]\nKeepLog=0\n"},
      {"CR LF", "[Main]\r\nA=1\r\n\r\n[LogKeeper]\r\nKeepLog=1\r\n",
       "[Main]\r\nA=1\r\n\r\n[LogKeeper]\r\nKeepLog=0\r\n"},
      {"no blank line", "[Main]\nA=1\n[LogKeeper]\nKeepLog=1\n", "[Main]\nA=1\n[LogKeeper]\nKeepLog=0\n"},
      {"comment before a section", "[Main]\r\nA=1\r\n\r\n; the log\r\n[LogKeeper]\r\nKeepLog=1\r\n",
       "[Main]\r\nA=1\r\n\r\n; the log\r\n[LogKeeper]\r\nKeepLog=0\r\n"},
      {"a section added", "[Main]\r\nA=1\r\n", "[Main]\r\nA=1\r\n\r\n[LogKeeper]\r\nKeepLog=0\r\n"},
      {"a new file", nullptr, "[LogKeeper]\nKeepLog=0\n"},
  };
  // SCOPED_TRACE names the failing case, because an ASSERT inside the loop ends the whole test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = TestDir() / "KavrinSrv.ini";
    // The file is removed first, so a null before really starts with no file.
    fs::remove(file);
    if (c.before) WriteText(file, c.before);
    {
      TIniFile ini(file.string());
      ini.WriteBool("LogKeeper", "KeepLog", false);
      ASSERT_TRUE(ini.UpdateFile());
    }
    EXPECT_EQ(ReadText(file), c.after);
  }
  // Two sections in a new file: one blank line between them.
  const fs::path file = TestDir() / "new.ini";
  {
    TIniFile ini(file.string());
    ini.WriteBool("Main", "A", true);
    ini.WriteBool("LogKeeper", "KeepLog", true);
    ASSERT_TRUE(ini.UpdateFile());
  }
  EXPECT_EQ(ReadText(file), "[Main]\nA=1\n\n[LogKeeper]\nKeepLog=1\n");
}

// The umask is process-wide: saving the settings must never clear it, not even for a moment, or
// folders and files other threads make meanwhile would be created without it (a world-writable log
// folder). The saved file itself gets the ordinary mode under the umask.
TEST(Ini, UpdateFileLeavesTheUmaskAlone) {
  const fs::path dir = TestDir();
  const fs::path file = dir / "KavrinSrv.ini";
  // The watcher thread counts every read of /proc/self/status whose Umask line is not 0027. With
  // the umask at 027, the saved file's permission bits must be exactly 0640.
  const mode_t old = umask(027);
  std::atomic<bool> stop{false};
  std::atomic<int> unmasked{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0 && line.find("0027") == std::string::npos) ++unmasked;
    }
  });
  bool saved = true;
  // 2000 saves give the watcher many chances to catch even a brief change. The loop stops at the
  // first failed save, and the ASSERT after cleanup reports it.
  for (int i = 0; i < 2000 && saved; ++i) {
    TIniFile ini(file.string());
    ini.WriteInteger("Com", "ByteTimeoutMultiplier", i);
    saved = ini.UpdateFile();
  }
  stop = true;
  watcher.join();
  // The old umask is restored before any ASSERT can return early, so a failure does not leave 027
  // in place for later tests.
  umask(old);
  ASSERT_TRUE(saved);
  EXPECT_EQ(unmasked.load(), 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// The parent folders do not exist, and UpdateFile must return false rather than create them.
TEST(Ini, UpdateFileReportsFailure) {
  const fs::path dir = TestDir();
  TIniFile ini((dir / "no" / "such" / "folder" / "x.ini").string());
  ini.WriteBool("A", "b", true);
  EXPECT_FALSE(ini.UpdateFile());
}

}  // namespace
}  // namespace kavrin
