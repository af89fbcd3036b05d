#include "server/core/line_format.h"

#include <atomic>

namespace kavrin {
namespace {

// Each word is read on its own by the masters' worker threads while start-up may still be setting them.
std::atomic<uint16_t> gNoParity{0};
std::atomic<uint16_t> gOddParity{4};
std::atomic<uint16_t> gEvenParity{8};

}  // namespace

TParityWords ParityLineFormats() {
  return TParityWords{gNoParity.load(), gOddParity.load(), gEvenParity.load()};
}

void SetParityLineFormats(uint16_t noParity, uint16_t oddParity, uint16_t evenParity) {
  gNoParity.store(noParity);
  gOddParity.store(oddParity);
  gEvenParity.store(evenParity);
}

void SetTenBitsForAll(bool tenBitsForAll) {
  SetParityLineFormats(tenBitsForAll ? 64 : 0, 4, 8);
}

}  // namespace kavrin
