// The 256-byte receive ring of the BitBus channels.
#include "server/bitbus/byte_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace kavrin::bitbus {
namespace {

TEST(BBByteBuffer, FirstInFirstOutAcrossTheWrap) {
  TByteBuffer b;
  // Move the read position near the end so the next bytes wrap.
  for (int k = 0; k < 250; ++k) b.SetItem(0);
  for (int k = 0; k < 250; ++k) b.GetItem();
  for (int k = 0; k < 20; ++k) b.SetItem(static_cast<uint8_t>(k));
  ASSERT_EQ(b.Count(), 20);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(b.GetItem(), k);
  EXPECT_EQ(b.Count(), 0);
}

TEST(BBByteBuffer, FullRingDropsNewBytes) {
  TByteBuffer b;
  for (int k = 0; k < 300; ++k) b.SetItem(static_cast<uint8_t>(k));
  ASSERT_EQ(b.Count(), 256);
  for (int k = 0; k < 256; ++k) ASSERT_EQ(b.GetItem(), static_cast<uint8_t>(k));
  // Room again after reading.
  b.SetItem(0x42);
  EXPECT_EQ(b.Count(), 1);
  EXPECT_EQ(b.GetItem(), 0x42);
}

TEST(BBByteBuffer, EmptyReadAndClear) {
  TByteBuffer b;
  EXPECT_EQ(b.GetItem(), 0);
  EXPECT_EQ(b.Count(), 0);
  b.SetItem(1);
  b.SetItem(2);
  b.Clear();
  EXPECT_EQ(b.Count(), 0);
  b.SetItem(3);
  EXPECT_EQ(b.GetItem(), 3);
}

TEST(BBByteBuffer, BlockWriteAndRead) {
  TByteBuffer b;
  std::vector<uint8_t> src(400);
  for (size_t k = 0; k < src.size(); ++k) src[k] = static_cast<uint8_t>(k * 7);
  EXPECT_EQ(b.Write(std::span(src).first(100)), 100);
  std::array<uint8_t, 60> out{};
  EXPECT_EQ(b.Read(out), 60);
  for (int k = 0; k < 60; ++k) EXPECT_EQ(out[k], src[k]);
  // 40 held; 216 more fit, the rest is dropped.
  EXPECT_EQ(b.Write(std::span(src).subspan(100)), 216);
  EXPECT_EQ(b.Count(), 256);
  std::vector<uint8_t> all(400);
  EXPECT_EQ(b.Read(all), 256);
  for (int k = 0; k < 256; ++k) ASSERT_EQ(all[k], src[60 + k]) << k;
  EXPECT_EQ(b.Read(all), 0);
}

// One writer thread (the port's) and one reader thread (the channel's): every byte arrives once, in order.
TEST(BBByteBuffer, WriterAndReaderThreads) {
  TByteBuffer b;
  constexpr int kTotal = 200000;
  std::thread writer([&] {
    for (int k = 0; k < kTotal;) {
      if (b.Count() < TByteBuffer::kCapacity) {
        b.SetItem(static_cast<uint8_t>(k * 31));
        ++k;
      } else {
        std::this_thread::yield();
      }
    }
  });
  int received = 0;
  int mismatches = 0;
  std::array<uint8_t, 64> chunk{};
  while (received < kTotal) {
    const int n = (received % 3 == 0) ? b.Read(chunk) : (b.Count() > 0 ? (chunk[0] = b.GetItem(), 1) : 0);
    for (int k = 0; k < n; ++k)
      if (chunk[k] != static_cast<uint8_t>((received + k) * 31)) ++mismatches;
    received += n;
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(b.Count(), 0);
}

}  // namespace
}  // namespace kavrin::bitbus
