// Runs a libFuzzer entry point without libFuzzer: seeded pseudo-random inputs of varied length, so the
// fuzz targets also run as ordinary tests under g++ and the sanitizer builds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  std::mt19937 rng(12345);
  std::vector<uint8_t> buf;
  for (long i = 0; i < rounds; ++i) {
    const size_t len = rng() % (i % 10 == 0 ? 1200 : 80);
    buf.resize(len);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Sometimes keep a plausible prefix so decoders get past their first checks.
    if (len > 0 && i % 3 == 0) buf[0] = static_cast<uint8_t>(i % 8);
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("%ld inputs ran clean\n", rounds);
  return 0;
}
