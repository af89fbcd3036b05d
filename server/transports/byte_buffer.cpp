/*
 * A fixed-capacity byte ring guarded by one mutex. FFirst is the index of the oldest byte and
 * FCount is how many bytes follow it, wrapping modulo kCapacity. Bytes that do not fit are
 * dropped.
 */
#include "server/transports/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace kavrin {

void TByteBuffer::Clear() {
  std::lock_guard<std::mutex> g(FCS);
  FCount = 0;
}

int TByteBuffer::Count() const {
  std::lock_guard<std::mutex> g(FCS);
  return FCount;
}

void TByteBuffer::SetItem(uint8_t AByte) {
  std::lock_guard<std::mutex> g(FCS);
  if (FCount >= kCapacity) return;
  FItems[(FFirst + FCount) % kCapacity] = AByte;
  ++FCount;
}

uint8_t TByteBuffer::GetItem() {
  std::lock_guard<std::mutex> g(FCS);
  // An empty ring reads as 0, which cannot be told apart from a stored zero byte.
  if (FCount == 0) return 0;
  const uint8_t b = FItems[FFirst];
  FFirst = (FFirst + 1) % kCapacity;
  --FCount;
  return b;
}

int TByteBuffer::Write(const uint8_t* ASource, int count) {
  if (count <= 0) return 0;
  std::lock_guard<std::mutex> g(FCS);
  const int n = std::min(count, kCapacity - FCount);
  int pos = (FFirst + FCount) % kCapacity;
  // The copy splits at the array's end. Were kCapacity 8, with FFirst 6 and FCount 1, writing 4
  // bytes puts 1 byte at index 7 and 3 at the start.
  const int first = std::min(n, kCapacity - pos);
  std::memcpy(FItems.data() + pos, ASource, static_cast<size_t>(first));
  std::memcpy(FItems.data(), ASource + first, static_cast<size_t>(n - first));
  FCount += n;
  return n;
}

int TByteBuffer::Read(uint8_t* ADest, int max) {
  if (max <= 0) return 0;
  std::lock_guard<std::mutex> g(FCS);
  const int n = std::min(max, FCount);
  const int first = std::min(n, kCapacity - FFirst);
  std::memcpy(ADest, FItems.data() + FFirst, static_cast<size_t>(first));
  std::memcpy(ADest + first, FItems.data(), static_cast<size_t>(n - first));
  FFirst = (FFirst + n) % kCapacity;
  FCount -= n;
  return n;
}

}  // namespace kavrin
