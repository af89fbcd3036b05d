// The settings file: an INI text file, booleans written "1"/"0", integers in decimal.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kavrin {

class TIniFile {
 public:
  explicit TIniFile(const std::string& path);  // loads the file if present (missing = empty)
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // Decimal (or "0x"/"$" hexadecimal); anything else gives the default.
  int ReadInteger(const std::string& section, const std::string& key, int def) const;
  // An integer: 0 is false, any other number true; a missing or non-numeric value gives the default.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int value);
  void WriteBool(const std::string& section, const std::string& key, bool value);  // "1"/"0"

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  void DeleteKey(const std::string& section, const std::string& key);
  std::vector<std::string> ReadSection(const std::string& section) const;  // key names

  // Writes the file (through a temporary file and a rename); false on error. The layout is kept as read:
  // the blank lines between sections (one for a new file) and the line ends (CR LF in, CR LF out).
  bool UpdateFile();
  const std::string& FileName() const { return FPath; }
  // False when the file exists but could not be read or parsed.
  bool Loaded() const { return FLoaded; }

 private:
  struct TImpl;
  std::string FPath;
  bool FLoaded = true;
  bool FCrLf = false;   // the file as read ends its lines with CR LF
  int FBlankLines = 1;  // blank lines before a section as read
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kavrin
