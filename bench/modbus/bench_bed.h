// What both Modbus benchmarks start with: the request count and rounds from the command line, a private
// data folder (KAVRIN_APPDATA, removed at the end), a pseudo-terminal cable and the instant libmodbus
// slave on its B end, ready to answer. A failure to set any of it up ends the program with status 1.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "bench/modbus/bench_reads.h"
#include "tests/peers/modbus/peer_process.h"
#include "tests/support/pty_cable.h"

namespace kavrin::bench {

class TBenchBed {
 public:
  // dirTemplate: a mkdtemp template such as "/tmp/kavrin-modbus-bench-XXXXXX".
  TBenchBed(int argc, char** argv, const char* dirTemplate)
      : FRounds(ParseRounds(argc, argv)),
        FDir(MakeDataFolder(dirTemplate)),
        FSlave({KAVRIN_LIBMODBUS_SLAVE, FCable.PathB(), "1"}) {
    if (!FSlave.WaitReady(std::chrono::seconds(10))) {
      std::fprintf(stderr, "the libmodbus slave did not start\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~TBenchBed() {
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  TBenchBed(const TBenchBed&) = delete;
  TBenchBed& operator=(const TBenchBed&) = delete;

  int Rounds() const { return FRounds.Rounds; }
  int PerRound() const { return FRounds.PerRound; }
  const std::string& Dir() const { return FDir; }
  // The master's end of the cable.
  const std::string& DevicePath() const { return FCable.PathA(); }

 private:
  static std::string MakeDataFolder(const char* dirTemplate) {
    std::string dir = dirTemplate;
    if (!mkdtemp(dir.data())) {
      std::fprintf(stderr, "cannot create %s\n", dirTemplate);
      std::exit(1);
    }
    setenv("KAVRIN_APPDATA", dir.c_str(), 1);
    return dir;
  }

  TRounds FRounds;
  std::string FDir;
  test::TPtyCable FCable;
  peers::PeerProcess FSlave;
};

}  // namespace kavrin::bench
