// A locked first-in first-out byte ring: a port's event thread writes, a worker thread reads. The serial
// transports and the BitBus channels each name one size of it TByteBuffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>

namespace kavrin {

// A byte written while the ring is full is dropped.
template <int Capacity>
class TByteRing {
 public:
  static constexpr int kCapacity = Capacity;

  // Forgets the bytes held; the oldest-byte index stays.
  void Clear() {
    std::lock_guard<std::mutex> g(FCS);
    FCount = 0;
  }

  int Count() const {
    std::lock_guard<std::mutex> g(FCS);
    return FCount;
  }

  // Bytes that can be written before the ring is full.
  int Room() const {
    std::lock_guard<std::mutex> g(FCS);
    return kCapacity - FCount;
  }

  // Appends one byte, or drops it when the ring is full.
  void SetItem(uint8_t AByte) {
    std::lock_guard<std::mutex> g(FCS);
    if (FCount >= kCapacity) return;
    FItems[(FFirst + FCount) % kCapacity] = AByte;
    ++FCount;
  }

  // Takes the oldest byte. Callers read only while Count() is above 0; an empty ring gives 0 and leaves
  // the oldest-byte index alone.
  uint8_t GetItem() {
    std::lock_guard<std::mutex> g(FCS);
    if (FCount == 0) return 0;
    const uint8_t b = FItems[FFirst];
    FFirst = (FFirst + 1) % kCapacity;
    --FCount;
    return b;
  }

  // Block forms: one lock per call instead of one per byte. Write stores what fits and returns how many
  // bytes were stored (the rest is dropped); Read takes up to max bytes and returns the number.
  int Write(const uint8_t* source, int count) {
    if (count <= 0) return 0;
    std::lock_guard<std::mutex> g(FCS);
    const int n = std::min(count, kCapacity - FCount);
    const int pos = (FFirst + FCount) % kCapacity;
    const int first = std::min(n, kCapacity - pos);
    std::memcpy(FItems.data() + pos, source, static_cast<size_t>(first));
    std::memcpy(FItems.data(), source + first, static_cast<size_t>(n - first));
    FCount += n;
    return n;
  }
  int Read(uint8_t* dest, int max) {
    if (max <= 0) return 0;
    std::lock_guard<std::mutex> g(FCS);
    const int n = std::min(max, FCount);
    const int first = std::min(n, kCapacity - FFirst);
    std::memcpy(dest, FItems.data() + FFirst, static_cast<size_t>(first));
    std::memcpy(dest + first, FItems.data(), static_cast<size_t>(n - first));
    FFirst = (FFirst + n) % kCapacity;
    FCount -= n;
    return n;
  }
  int Write(std::span<const uint8_t> source) {
    return Write(source.data(), static_cast<int>(std::min<size_t>(source.size(), kCapacity)));
  }
  int Read(std::span<uint8_t> dest) {
    return Read(dest.data(), static_cast<int>(std::min<size_t>(dest.size(), kCapacity)));
  }

 private:
  mutable std::mutex FCS;
  std::array<uint8_t, kCapacity> FItems{};  // guarded by FCS
  int FCount = 0;                           // guarded by FCS
  int FFirst = 0;                           // guarded by FCS
};

}  // namespace kavrin
