// Text helpers of the BitBus instruments: their 8-bit answer texts, decimal separators, raw byte copies.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavrin {

// A text that cannot pass between the program (UTF-8) and the instruments (code page 866).
class EConvertTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decimal separator of floating-point texts in both directions (towards and from the instruments).
inline constexpr char kBBDecimalSeparator = '.';

// The instruments' 8-bit text (code page 866, Cyrillic) as the program's UTF-8 text. Every byte has a
// character, so this never fails on the text itself; a missing converter in the C library raises.
std::string DosToWin(std::string_view AText);

// The program's UTF-8 text as code page 866, one byte per character. Raises EConvertTextError when the text
// is not valid UTF-8 or holds a character that code page 866 lacks.
std::string WinToDos(std::string_view AText);

// Towards the instrument: every "." becomes ASep. From the instrument: every ASep (either letter case)
// becomes ".". With ASep "." both leave the text as it is.
std::string PointToSeparator(std::string_view AText, char ASep);
std::string SeparatorToPoint(std::string_view AText, char ASep);

// An 8-bit string of ALength bytes of Arr from AStart. A range outside Arr raises std::out_of_range.
std::string BytesToStr(std::span<const uint8_t> Arr, int AStart, int ALength);

}  // namespace kavrin
