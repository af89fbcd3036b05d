// Where a simulator takes its control lines from: nowhere (the default, so that a simulator started in
// the background is never stopped by the shell for reading its terminal), standard input ("-"), or a
// FIFO it makes at a path of the user's choice.
#pragma once

#include <string>
#include <vector>

namespace kavrin::simsupport {

class TControlChannel {
 public:
  // path: "" none, "-" standard input, else a FIFO made there (an existing FIFO is used; any other
  // existing file is refused through Fail) and removed again by the destructor when made here.
  explicit TControlChannel(const std::string& path);
  ~TControlChannel();
  TControlChannel(const TControlChannel&) = delete;
  TControlChannel& operator=(const TControlChannel&) = delete;

  // The descriptor to poll for input; -1 when there is none (none asked for, or standard input ended).
  int Fd() const { return FEnded ? -1 : FFd; }
  // Complete lines read so far (call when Fd() polls readable).
  std::vector<std::string> ReadLines();
  // True once standard input has ended (a FIFO never ends: a writer of its own keeps it open).
  bool Ended() const { return FEnded; }
  bool IsStandardInput() const { return FFd == 0; }

 private:
  std::string FPath;
  std::string FBuf;
  int FFd = -1;
  int FKeep = -1;
  bool FMade = false;
  bool FEnded = false;
};

}  // namespace kavrin::simsupport
