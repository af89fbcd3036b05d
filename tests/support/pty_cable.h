// A null-modem cable of two pseudo-terminal pairs joined by a relay thread: one program opens PathA(),
// the other PathB(), both by device path, and every byte written on one side reaches the other.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "tests/support/pty_pair.h"

namespace kavrin::test {

class TPtyCable {
 public:
  TPtyCable();
  ~TPtyCable();
  TPtyCable(const TPtyCable&) = delete;
  TPtyCable& operator=(const TPtyCable&) = delete;

  const std::string& PathA() const { return FA.Path(); }
  const std::string& PathB() const { return FB.Path(); }
  // Bytes carried from A to B so far (what the program on A has sent).
  size_t BytesAtoB() const { return FAtoB.load(); }

 private:
  void Relay();

  // The relay keeps both slave sides open, so the master sides never read EIO between programs.
  TPtyPair FA{{.Raw = true}};
  TPtyPair FB{{.Raw = true}};
  int FStopPipe[2] = {-1, -1};
  std::atomic<size_t> FAtoB{0};
  std::thread FThread;
};

}  // namespace kavrin::test
