/*
 * Converts text between code page 866 and UTF-8 through iconv, with one lazily opened descriptor
 * per direction and per thread. It also swaps decimal separators and copies bytes with a range
 * check. Convert resets the shift state, converts into a buffer sized for the worst case, then
 * trims the unused tail, and it turns iconv errors into EConvertTextError with the failing byte
 * offset.
 */
#include "server/bitbus/convert_text.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace kavrin {

namespace {

// One converter per direction and thread: an iconv descriptor keeps shift state and must not be shared.
class TIconv {
 public:
  // Only the pointers are kept, so the names must outlive the object; the callers here pass string
  // literals.
  TIconv(const char* to, const char* from) : FTo(to), FFrom(from) {}
  ~TIconv() {
    if (FCd != reinterpret_cast<iconv_t>(-1)) iconv_close(FCd);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;

  // Converts all of in; on failure raises EConvertTextError naming the offending byte offset.
  std::string Convert(std::string_view in) {
    Open();
    iconv(FCd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    std::string out;
    // Code page 866 needs at most 3 UTF-8 bytes per character; the other way one byte per character.
    out.resize(in.size() * 3 + 4);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
      if (iconv(FCd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
        const int err = errno;
        // The offset counts input bytes already consumed: of 5 input bytes with 2 left
        // unconverted, the error is at byte 3.
        const size_t at = in.size() - srcLeft;
        if (err == EILSEQ)
          throw EConvertTextError("Text has a character without an equivalent in " + std::string(FTo) +
                                  " at byte " + std::to_string(at));
        if (err == EINVAL)
          throw EConvertTextError("Text ends inside a character at byte " + std::to_string(at));
        throw EConvertTextError(std::string("Text conversion failed: ") + std::strerror(err));
      }
    }
    // Keeps only what iconv wrote: 10 CP866 bytes get a 34-byte buffer, and if 20 bytes are used
    // and 14 left, 20 remain.
    out.resize(out.size() - dstLeft);
    return out;
  }

 private:
  void Open() {
    if (FCd != reinterpret_cast<iconv_t>(-1)) return;
    FCd = iconv_open(FTo, FFrom);
    if (FCd == reinterpret_cast<iconv_t>(-1))
      throw EConvertTextError(std::string("No text converter from ") + FFrom + " to " + FTo + ": " +
                              std::strerror(errno));
  }

  const char* FTo;
  const char* FFrom;
  iconv_t FCd = reinterpret_cast<iconv_t>(-1);
};

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::string DosToWin(std::string_view AText) {
  // thread_local gives each thread its own descriptor, opened on first use and closed by the
  // destructor when the thread ends.
  thread_local TIconv conv("UTF-8", "CP866");
  return conv.Convert(AText);
}

std::string WinToDos(std::string_view AText) {
  thread_local TIconv conv("CP866", "UTF-8");
  return conv.Convert(AText);
}

std::string PointToSeparator(std::string_view AText, char ASep) {
  std::string out(AText);
  for (char& c : out)
    if (c == '.') c = ASep;
  return out;
}

std::string SeparatorToPoint(std::string_view AText, char ASep) {
  std::string out(AText);
  // Both sides are lowered so that a letter separator matches in either case; punctuation is
  // unaffected by tolower.
  const char sep = Lower(ASep);
  for (char& c : out)
    if (Lower(c) == sep) c = '.';
  return out;
}

std::string BytesToStr(std::span<const uint8_t> Arr, int AStart, int ALength) {
  // ALength is compared with the room left after AStart rather than summed with it, so no overflow
  // occurs: with size 10, AStart 8 and ALength 3, 3 > 2 raises.
  if (AStart < 0 || ALength < 0 || static_cast<size_t>(AStart) > Arr.size() ||
      static_cast<size_t>(ALength) > Arr.size() - static_cast<size_t>(AStart))
    throw std::out_of_range("Byte range " + std::to_string(AStart) + "+" + std::to_string(ALength) +
                            " outside an array of " + std::to_string(Arr.size()) + " bytes");
  return std::string(reinterpret_cast<const char*>(Arr.data()) + AStart, static_cast<size_t>(ALength));
}

}  // namespace kavrin
