// kavrinctl's dial-up modem link: its options, its transport property array and the readable lines
// for the link states a modem reports while it dials.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/variant.h"

namespace kavrin::ctl {

struct TCtlOptions;

struct TCtlModemOptions {
  bool given = false;  // any modem option was on the command line
  std::string phone;
  std::string init;  // initialisation command, empty = none
  bool pulse = false;
  int connectTimeoutS = 60;
  int attempts = 1;
  int betweenS = 5;
};

// Takes the modem option argv[i] (and its value, advancing i). False when argv[i] is no modem option.
bool ParseModemOption(const std::vector<std::string>& argv, size_t& i, TCtlOptions& o);
// Checks the modem options against the transport kind once the whole line is read; for a modem link it
// also makes the link time-out long enough for every dial attempt.
void CheckModemOptions(TCtlOptions& o);
TVariant BuildModemTransportProps(const TCtlOptions& o);
// One readable line for a link state of a modem link, empty for states that need none.
std::string ModemStateLine(int32_t state, const TCtlOptions& o);
// The help text of the modem options.
std::string ModemHelpText();

}  // namespace kavrin::ctl
