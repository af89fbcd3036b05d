// The receive ring of a serial transport: the port's event thread writes, the worker thread reads.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace kavrin {

// A locked first-in first-out ring of 600 bytes. A byte written while the ring is full is dropped.
class TByteBuffer {
 public:
  static constexpr int kCapacity = 600;

  void Clear();  // forgets the bytes held; the oldest-byte index stays
  int Count() const;

  void SetItem(uint8_t AByte);  // appends one byte, or drops it when the ring is full
  // Takes the oldest byte. Callers read only while Count() is above 0; an empty ring gives 0 and leaves
  // the oldest-byte index alone.
  uint8_t GetItem();

  // Block forms: one lock per call instead of one per byte. Write stores what fits and returns how
  // many bytes were stored (the rest is dropped); Read takes up to max bytes and returns the number.
  int Write(const uint8_t* ASource, int count);
  int Read(uint8_t* ADest, int max);

 private:
  mutable std::mutex FCS;
  std::array<uint8_t, kCapacity> FItems{};  // guarded by FCS
  int FCount = 0;                           // guarded by FCS
  int FFirst = 0;                           // guarded by FCS
};

}  // namespace kavrin
