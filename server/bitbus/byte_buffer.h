// The receive ring of a BitBus channel: the port's event thread writes, the channel thread reads.
#pragma once

#include "platform/byte_ring.h"

namespace kavrin::bitbus {

// 256 bytes: a BitBus frame is far shorter. Named in its own namespace beside the serial transports' ring.
using TByteBuffer = TByteRing<256>;

}  // namespace kavrin::bitbus
