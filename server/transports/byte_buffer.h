// The receive ring of a serial transport: the port's event thread writes, the worker thread reads.
#pragma once

#include "platform/byte_ring.h"
#include "server/core/server_defs.h"

namespace kavrin {

// Holds one frame buffer's worth of bytes.
using TByteBuffer = TByteRing<kTransportBufSize>;

}  // namespace kavrin
