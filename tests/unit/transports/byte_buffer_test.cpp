/*
 * Exercises the byte ring that sits between a port's event thread and a worker. It checks first-in
 * first-out order across the end of the ring, dropping of new bytes once 600 are held, and Clear.
 * It also runs one writer thread against one reader thread.
 */
#include "server/transports/byte_buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kavrin {
namespace {

// Writing and then reading 590 bytes moves the oldest-byte index to 590. Of the next 30 bytes, 10
// fit before the end of the 600-byte ring and 20 wrap to its start.
TEST(ByteBuffer, FifoOrderAcrossTheWrap) {
  TByteBuffer b;
  // Move the oldest-byte index near the end so that the next bytes wrap around.
  for (int i = 0; i < 590; ++i) b.SetItem(0);
  for (int i = 0; i < 590; ++i) b.GetItem();
  for (int i = 0; i < 30; ++i) b.SetItem(static_cast<uint8_t>(i));
  EXPECT_EQ(b.Count(), 30);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(b.GetItem(), i);
  EXPECT_EQ(b.Count(), 0);
  EXPECT_EQ(b.GetItem(), 0);  // empty: nothing taken, count stays 0
  EXPECT_EQ(b.Count(), 0);
}

TEST(ByteBuffer, FullRingDropsNewBytes) {
  TByteBuffer b;
  for (int i = 0; i < 700; ++i) b.SetItem(static_cast<uint8_t>(i));
  EXPECT_EQ(b.Count(), TByteBuffer::kCapacity);
  std::vector<uint8_t> out(700);
  // The 100 bytes past capacity were dropped rather than written over the oldest ones, so Read
  // returns 600 and they come out as 0..599 in order.
  EXPECT_EQ(b.Read(out.data(), 700), 600);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(i));
  const std::vector<uint8_t> block(650, 0xAB);
  // An empty ring takes 600 bytes of a 650-byte block and reports that count; once it is full it
  // takes nothing.
  EXPECT_EQ(b.Write(block.data(), 650), 600);
  EXPECT_EQ(b.Write(block.data(), 1), 0);
}

TEST(ByteBuffer, ClearKeepsPositionAndBlocksWrap) {
  TByteBuffer b;
  const uint8_t first[] = {1, 2, 3, 4, 5};
  b.Write(first, 5);
  uint8_t two[2];
  EXPECT_EQ(b.Read(two, 2), 2);
  b.Clear();
  EXPECT_EQ(b.Count(), 0);
  std::vector<uint8_t> in(599);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  // After Clear there is room for these 599 bytes, and they must read back unchanged from whatever
  // position Clear left.
  EXPECT_EQ(b.Write(in.data(), 599), 599);
  std::vector<uint8_t> out(599);
  EXPECT_EQ(b.Read(out.data(), 599), 599);
  EXPECT_EQ(out, in);
}

// The port's event thread writes while the worker reads: every byte arrives once, in order.
TEST(ByteBuffer, ProducerAndConsumerThreads) {
  TByteBuffer b;
  constexpr int kTotal = 200000;
  std::thread producer([&] {
    int sent = 0;
    uint8_t chunk[37];
    while (sent < kTotal) {
      const int n = std::min<int>(sizeof chunk, kTotal - sent);
      for (int i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((sent + i) % 251);
      // Write only what fits, so nothing is dropped in this test.
      const int room = TByteBuffer::kCapacity - b.Count();
      const int w = b.Write(chunk, std::min(n, room));
      sent += w;
      if (w == 0) std::this_thread::yield();
    }
  });
  int got = 0;
  bool inOrder = true;
  uint8_t buf[64];
  while (got < kTotal) {
    // When got is a multiple of 3, up to 64 bytes are read at once. Otherwise one byte is taken
    // with GetItem, and only while Count is above 0, because GetItem on an empty ring returns 0
    // and that would look like data.
    const int n = (got % 3 == 0) ? b.Read(buf, sizeof buf) : (b.Count() > 0 ? (buf[0] = b.GetItem(), 1) : 0);
    for (int i = 0; i < n; ++i) inOrder = inOrder && buf[i] == static_cast<uint8_t>((got + i) % 251);
    got += n;
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(b.Count(), 0);
}

}  // namespace
}  // namespace kavrin
