// One pseudo-terminal pair standing in for a serial cable: the program under test opens the slave side
// by its path, the test plays the far end on the master side.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace kavrin::test {

class TPtyPair {
 public:
  struct TOptions {
    bool Raw = false;                // the slave side in raw mode (no echo, no line editing)
    bool KeepSlaveOpen = true;       // false: the master side reads EIO while nobody has the slave open
    bool NonBlockingMaster = false;  // reads and writes on the master side never block
  };

  // Throws std::runtime_error when the system has no pseudo-terminal to give.
  TPtyPair() : TPtyPair(TOptions{}) {}
  explicit TPtyPair(const TOptions& options);
  ~TPtyPair() { Close(); }
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;

  const std::string& Path() const { return FPath; }
  int Master() const { return FMaster.load(); }
  int Slave() const { return FSlave.load(); }

  // Up to n bytes from the master side, waiting at most timeoutMs for them all (and no longer once
  // *stop is set). Returns what arrived.
  std::string Read(size_t n, int timeoutMs = 5000, const std::atomic<bool>* stop = nullptr);
  // Whatever arrives until quietMs pass without a byte (or *stop is set).
  std::string ReadUntilQuiet(int quietMs, const std::atomic<bool>* stop = nullptr);
  // Writes every byte to the master side, waiting for room when the line is full; false when the far
  // end is gone or no room came within ten seconds.
  bool Write(const void* data, size_t size);
  bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

  void CloseSlave();
  // Both sides close: a port open on the slave side sees a hang-up.
  void Close();

 private:
  std::atomic<int> FMaster{-1};
  std::atomic<int> FSlave{-1};
  std::string FPath;
};

}  // namespace kavrin::test
