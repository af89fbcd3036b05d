#include "platform/ini.h"

// Narrow UTF-8 text only: no wide-character converter needed (the library provides the char version).
#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

namespace kavrin {

namespace {

std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

bool IsComment(std::string_view t) {
  return !t.empty() && (t.front() == ';' || t.front() == '#');
}

// Calls f for each line of text, without its line end.
template <typename F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Blank lines before the second section of a file (before the comments that lead it), or -1 when the
// file has fewer than two sections.
int BlankLinesBetweenSections(std::string_view text) {
  int run = 0, before = 0, found = -1;
  bool inComments = false, seenSection = false;
  ForEachLine(text, [&](std::string_view line) {
    if (found >= 0) return;
    const std::string_view t = Trimmed(line);
    if (t.empty()) {
      ++run;
      inComments = false;
      return;
    }
    if (IsComment(t)) {
      if (!inComments) before = run;
      inComments = true;
      run = 0;
      return;
    }
    const int blanks = inComments ? before : run;
    inComments = false;
    run = 0;
    if (t.front() != '[') return;
    if (seenSection) found = blanks;
    seenSection = true;
  });
  return found;
}

// The writer puts two blank lines before every section: the file gets its own number instead, and its
// own line ends.
std::string Relayout(std::string_view text, int blankLines, bool crLf) {
  const char* eol = crLf ? "\r\n" : "\n";
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  int run = 0;
  bool first = true;
  ForEachLine(text, [&](std::string_view line) {
    const std::string_view t = Trimmed(line);
    if (t.empty()) {
      ++run;
      return;
    }
    const int blanks = (!first && run > 0 && (t.front() == '[' || IsComment(t))) ? blankLines : run;
    for (int i = 0; i < blanks; ++i) out += eol;
    run = 0;
    first = false;
    out += line;
    out += eol;
  });
  return out;
}

}  // namespace

struct TIniFile::TImpl {
  CSimpleIniA ini{/*isUtf8=*/true, /*multiKey=*/false, /*multiLine=*/false};
};

TIniFile::TIniFile(const std::string& path) : FPath(path), FImpl(std::make_unique<TImpl>()) {
  FImpl->ini.SetSpaces(false);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  // Something else than a file in its place (a folder, a device) cannot be a settings file; the loader
  // would take a folder's size as the largest file offset and try to allocate that much.
  if (!std::filesystem::is_regular_file(path, ec)) {
    FLoaded = false;
    errno = std::filesystem::is_directory(path, ec) ? EISDIR : EINVAL;
    return;
  }
  std::string data;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      FLoaded = false;
      return;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      FLoaded = false;
      return;
    }
  }
  FLoaded = FImpl->ini.LoadData(data) >= 0;
  FCrLf = data.find("\r\n") != std::string::npos;
  const int blanks = BlankLinesBetweenSections(data);
  if (blanks >= 0) FBlankLines = blanks;
}

TIniFile::~TIniFile() = default;

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  const char* v = FImpl->ini.GetValue(section.c_str(), key.c_str(), nullptr);
  return v ? std::string(v) : def;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
  const char* v = FImpl->ini.GetValue(section.c_str(), key.c_str(), nullptr);
  if (!v) return def;
  std::string s(v);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  s = s.substr(start);
  if (s.empty()) return def;
  int base = 10;
  bool neg = false;
  size_t pos = 0;
  if (s[pos] == '-' || s[pos] == '+') neg = s[pos++] == '-';
  if (s.compare(pos, 1, "$") == 0) {
    base = 16;
    pos += 1;
  } else if (s.size() > pos + 1 && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  if (pos >= s.size()) return def;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(s.c_str() + pos, &end, base);
  if (errno != 0 || *end != '\0' || end == s.c_str() + pos) return def;
  const long long r = neg ? -n : n;
  if (r < INT32_MIN || r > INT32_MAX) return def;
  return static_cast<int>(r);
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  const int sentinel = def ? 1 : 0;
  return ReadInteger(section, key, sentinel) != 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  FImpl->ini.SetValue(section.c_str(), key.c_str(), value.c_str());
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::SectionExists(const std::string& section) const {
  return FImpl->ini.GetSection(section.c_str()) != nullptr;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
  return FImpl->ini.GetValue(section.c_str(), key.c_str(), nullptr) != nullptr;
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
  FImpl->ini.Delete(section.c_str(), key.c_str(), true);
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
  CSimpleIniA::TNamesDepend keys;
  FImpl->ini.GetAllKeys(section.c_str(), keys);
  keys.sort(CSimpleIniA::Entry::LoadOrder());
  std::vector<std::string> out;
  for (const auto& k : keys) out.emplace_back(k.pItem);
  return out;
}

bool TIniFile::UpdateFile() {
  // Written beside the target and renamed over it, so a reader never sees half a file. The temporary
  // file is created with the ordinary mode so the umask applies; changing the umask to learn it would
  // briefly give files and folders made by other threads no mask at all.
  static std::atomic<unsigned> serial{0};
  int fd = -1;
  std::string tmp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = FPath + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    close(fd);
    std::remove(tmp.c_str());
    return false;
  }
  std::string text;
  bool written = FImpl->ini.Save(text, false) >= 0;
  if (written) {
    text = Relayout(text, FBlankLines, FCrLf);
    written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  }
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::remove(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), FPath.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace kavrin
