// Arbitrary bytes as a SOCKS5 proxy's reply to UDP ASSOCIATE and as datagrams from its relay: nothing
// may crash, a reply length is consistent with its bytes, and a parsed datagram header lies within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/transports/socks5_client.h"

using namespace kavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int len = Socks5ReplyLength(data, size);
  try {
    const TSockAddr relay = DecodeSocks5Reply(data, size);
    if (len <= 0 || static_cast<size_t>(len) > size || data[1] != 0) std::abort();
    if (relay.Family() != AF_INET && relay.Family() != AF_INET6) std::abort();
  } catch (const EMySockError&) {
  }
  TSockAddr source;
  const size_t header = ParseSocks5UdpHeader(data, size, source);
  if (header > size) std::abort();
  if (header != 0 && source.Family() != AF_INET && source.Family() != AF_INET6) std::abort();
  if (header != 0) {
    // What was parsed is what a header for that source would be.
    const auto rebuilt = Socks5UdpHeader(source);
    for (size_t i = 3; i < header; ++i)
      if (rebuilt[i] != data[i]) std::abort();
  }
  return 0;
}
