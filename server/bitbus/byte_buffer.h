// The receive ring of a BitBus channel: the port's event thread writes, the channel thread reads.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

namespace kavrin::bitbus {

// A locked first-in first-out ring of 256 bytes. A byte written while the ring is full is dropped. Lives in
// its own namespace so that it does not collide with the larger ring of the serial transports.
class TByteBuffer {
 public:
  static constexpr int kCapacity = 256;

  void Clear();  // forgets the bytes held; the read position stays
  int Count() const;

  void SetItem(uint8_t AByte);  // appends one byte, or drops it when the ring is full
  // Takes the oldest byte. Callers read only while Count() is above 0; on an empty ring this returns 0
  // and leaves the read position alone.
  uint8_t GetItem();

  // Block forms, one lock per call instead of one per byte. Write appends what fits and returns how
  // many bytes were stored (the rest is dropped); Read takes up to Dest.size() bytes, returns the number.
  int Write(std::span<const uint8_t> ASource);
  int Read(std::span<uint8_t> ADest);

 private:
  mutable std::mutex FCS;
  std::array<uint8_t, kCapacity> FItems{};  // guarded by FCS
  int FCount = 0;                           // guarded by FCS
  int FFirst = 0;                           // guarded by FCS
};

}  // namespace kavrin::bitbus
