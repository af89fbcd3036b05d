// The simulators' line: a pseudo-terminal pair whose client side clients open by its path.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

namespace kavrin::simsupport {

// Puts a terminal in raw mode (no echo, no line editing, 8 bits, receiver on, modem lines ignored),
// at speed when given; fails naming path when the terminal refuses.
void MakeRaw(int fd, const std::string& path, std::optional<speed_t> speed = std::nullopt);

// A pseudo-terminal pair. The simulator reads and writes the non-blocking master side; it also keeps
// the client side open itself, so the master sees no hang-up while no client has the line open.
class TPseudoTerminal {
 public:
  TPseudoTerminal() = default;
  ~TPseudoTerminal() { Close(); }
  TPseudoTerminal(TPseudoTerminal&& other) noexcept;
  TPseudoTerminal& operator=(TPseudoTerminal&& other) noexcept;
  TPseudoTerminal(const TPseudoTerminal&) = delete;
  TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

  // Creates the pair with its client side raw (at speed when given); fails when the system refuses.
  void Open(std::optional<speed_t> speed = std::nullopt);
  void Close();

  int Master() const { return FMaster; }
  // The client side's path, e.g. /dev/pts/7.
  const std::string& Path() const { return FPath; }

 private:
  int FMaster = -1;
  int FSlave = -1;
  std::string FPath;
};

}  // namespace kavrin::simsupport
