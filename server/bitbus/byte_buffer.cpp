/*
 * A fixed-capacity byte ring guarded by the mutex FCS, in which FFirst indexes the oldest byte,
 * FCount counts held bytes and the next free slot is (FFirst + FCount) mod kCapacity. Writers drop
 * what does not fit, and readers take from FFirst onwards.
 */
#include "server/bitbus/byte_buffer.h"

#include <algorithm>

namespace kavrin::bitbus {

void TByteBuffer::Clear() {
  std::lock_guard lock(FCS);
  FCount = 0;
}

int TByteBuffer::Count() const {
  std::lock_guard lock(FCS);
  return FCount;
}

void TByteBuffer::SetItem(uint8_t AByte) {
  std::lock_guard lock(FCS);
  // A full ring drops the new byte and never overwrites the oldest one.
  if (FCount >= kCapacity) return;
  FItems[(FFirst + FCount) % kCapacity] = AByte;
  ++FCount;
}

uint8_t TByteBuffer::GetItem() {
  std::lock_guard lock(FCS);
  // An empty ring returns 0, which looks the same as a stored zero byte, so callers check Count
  // first.
  if (FCount == 0) return 0;
  const uint8_t b = FItems[FFirst];
  FFirst = (FFirst + 1) % kCapacity;
  --FCount;
  return b;
}

int TByteBuffer::Write(std::span<const uint8_t> ASource) {
  std::lock_guard lock(FCS);
  // n is the smaller of free space and offered bytes: with 250 of 256 held and 10 offered, 6 are
  // stored and 6 is returned.
  const int n =
      std::min<int>(kCapacity - FCount, static_cast<int>(std::min<size_t>(ASource.size(), kCapacity)));
  for (int k = 0; k < n; ++k) FItems[(FFirst + FCount + k) % kCapacity] = ASource[k];
  FCount += n;
  return n;
}

int TByteBuffer::Read(std::span<uint8_t> ADest) {
  std::lock_guard lock(FCS);
  const int n = std::min<int>(FCount, static_cast<int>(std::min<size_t>(ADest.size(), kCapacity)));
  for (int k = 0; k < n; ++k) ADest[k] = FItems[(FFirst + k) % kCapacity];
  FFirst = (FFirst + n) % kCapacity;
  FCount -= n;
  return n;
}

}  // namespace kavrin::bitbus
