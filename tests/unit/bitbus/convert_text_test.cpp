// The instruments' code page 866 texts and the program's UTF-8 texts, separators and byte copies.
#include "server/bitbus/convert_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kavrin {
namespace {

// Each value becomes one char of the string, so bytes above 0x7F keep their bit pattern and
// compare byte for byte with converter output.
std::string Bytes(std::initializer_list<uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// One instrument text: the UTF-8 form the program uses and the exact bytes it must match in the
// other direction.
struct TCp866Case {
  const char* utf8;
  std::string dos;  // the bytes an instrument sends
};

// The byte values follow the code page's published table (А = 0x80, Р = 0x90, а = 0xA0, р = 0xE0).
const TCp866Case kTexts[] = {
    {"Не понимаю такое ...", Bytes({0x8D, 0xA5, 0x20, 0xAF, 0xAE, 0xAD, 0xA8, 0xAC, 0xA0, 0xEE,
                                    0x20, 0xE2, 0xA0, 0xAA, 0xAE, 0xA5, 0x20, 0x2E, 0x2E, 0x2E})},
    {"Недопустимо", Bytes({0x8D, 0xA5, 0xA4, 0xAE, 0xAF, 0xE3, 0xE1, 0xE2, 0xA8, 0xAC, 0xAE})},
    {"Сброс Watch Dog",
     Bytes({0x91, 0xA1, 0xE0, 0xAE, 0xE1, 0x20, 0x57, 0x61, 0x74, 0x63, 0x68, 0x20, 0x44, 0x6F, 0x67})},
    {" 9600 бод", Bytes({0x20, 0x39, 0x36, 0x30, 0x30, 0x20, 0xA1, 0xAE, 0xA4})},
    {"Реж.Б-", Bytes({0x90, 0xA5, 0xA6, 0x2E, 0x81, 0x2D})},
    {"Реж.А-", Bytes({0x90, 0xA5, 0xA6, 0x2E, 0x80, 0x2D})},
    {"Реж.В-", Bytes({0x90, 0xA5, 0xA6, 0x2E, 0x82, 0x2D})},
    {"Расход", Bytes({0x90, 0xA0, 0xE1, 0xE5, 0xAE, 0xA4})},
    {"Оба ПР", Bytes({0x8E, 0xA1, 0xA0, 0x20, 0x8F, 0x90})},
    {"Инициализация закончена", Bytes({0x88, 0xAD, 0xA8, 0xE6, 0xA8, 0xA0, 0xAB, 0xA8, 0xA7, 0xA0, 0xE6, 0xA8,
                                       0xEF, 0x20, 0xA7, 0xA0, 0xAA, 0xAE, 0xAD, 0xE7, 0xA5, 0xAD, 0xA0})},
    {"Калибровка канала 1...", Bytes({0x8A, 0xA0, 0xAB, 0xA8, 0xA1, 0xE0, 0xAE, 0xA2, 0xAA, 0xA0, 0x20,
                                      0xAA, 0xA0, 0xAD, 0xA0, 0xAB, 0xA0, 0x20, 0x31, 0x2E, 0x2E, 0x2E})},
    {"Ёё№", Bytes({0xF0, 0xF1, 0xFC})},
    {"", ""},
};

// Both directions are checked against the same pair, so each conversion must be exact and
// lossless; the empty pair checks that empty input gives empty output.
TEST(ConvertText, InstrumentTextsBothWays) {
  for (const auto& c : kTexts) {
    EXPECT_EQ(DosToWin(c.dos), c.utf8);
    EXPECT_EQ(WinToDos(c.utf8), c.dos) << c.utf8;
  }
}

// Every byte is a character of the code page and comes back as the same single byte.
TEST(ConvertText, AllBytesRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string utf8 = DosToWin(all);
  // Larger because bytes such as 0x80 become Cyrillic letters, and those take two bytes each in
  // UTF-8.
  EXPECT_GT(utf8.size(), all.size());
  EXPECT_EQ(WinToDos(utf8), all);
}

TEST(ConvertText, UnsendableTextsRaise) {
  // Each text holds either a character the code page lacks or broken UTF-8: a lone 0xFF, a lead
  // byte 0xD0 with nothing after it, or a three-byte sequence cut after two bytes. None of them
  // may be dropped or replaced silently.
  for (const char* text : {"5 €", "日本", "a\xFF", "\xD0", "ok\xE2\x82"})
    EXPECT_THROW(WinToDos(text), EConvertTextError) << text;
}

// Each thread keeps its own converters.
TEST(ConvertText, ThreadsConvertIndependently) {
  std::vector<std::thread> threads;
  // There is one counter per thread, and only that thread writes it, so no counter is shared. The
  // lambda copies t to pick its slot.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k)
        for (const auto& c : kTexts)
          if (DosToWin(c.dos) != c.utf8 || WinToDos(c.utf8) != c.dos) ++bad[t];
    });
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

TEST(ConvertText, DecimalSeparator) {
  // Every point is replaced, not just the first, so '1.5.6' becomes '1,5,6'. With '.' as the
  // separator, both calls leave the text as it is.
  EXPECT_EQ(PointToSeparator("1.5.6", ','), "1,5,6");
  EXPECT_EQ(SeparatorToPoint("1,5,6", ','), "1.5.6");
  EXPECT_EQ(PointToSeparator("12.5", '.'), "12.5");
  EXPECT_EQ(SeparatorToPoint("12.5", '.'), "12.5");
  // Letters are matched in either case.
  EXPECT_EQ(SeparatorToPoint("1X5x6", 'x'), "1.5.6");
  EXPECT_EQ(kBBDecimalSeparator, '.');
}

TEST(ConvertText, ByteCopy) {
  const std::vector<uint8_t> arr = {'a', 0x00, 0x8D, 'z'};
  // BytesToStr(arr, start, count) copies count bytes from start. The expected string is built with
  // an explicit length of 4 so the embedded 0x00 stays part of it.
  EXPECT_EQ(BytesToStr(arr, 0, 4), std::string("a\0\x8Dz", 4));
  EXPECT_EQ(BytesToStr(arr, 2, 1), "\x8D");
  // A start equal to the size, with count 0, is allowed and gives an empty string.
  EXPECT_EQ(BytesToStr(arr, 4, 0), "");
  // 3 + 2 = 5 runs past the four bytes. A start of 5, a negative start and a negative count are
  // refused the same way.
  EXPECT_THROW(BytesToStr(arr, 3, 2), std::out_of_range);
  EXPECT_THROW(BytesToStr(arr, 5, 0), std::out_of_range);
  EXPECT_THROW(BytesToStr(arr, -1, 1), std::out_of_range);
  EXPECT_THROW(BytesToStr(arr, 0, -1), std::out_of_range);
}

}  // namespace
}  // namespace kavrin
