// Command-line form of a BitBus call: what `kavrinctl bitbus` parses and the BBComMaster call it makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/variant.h"

namespace kavrin::ctl {

struct TBitbusOptions {
  std::string server;
  std::string port;
  int speed = 19200;
  int link = 0;  // BBLinkType
  int bbAddr = 1;
  int retries = 1;
  int beforeMs = 500;
  int betweenMs = 70;
  int betweens = 1;  // BBBetweens
  int periodMs = 0;
  int repeat = 1;
  int linkTimeoutMs = 10000;
  std::string call;
  std::vector<std::string> args;
};

// True when the command line asks for the bitbus command.
bool IsBitbusCommand(const std::vector<std::string>& argv);
// Parses argv (without the program name); false when help was asked for. EUsageError on mistakes.
bool ParseBitbusCommandLine(const std::vector<std::string>& argv, TBitbusOptions& out);
std::string BitbusHelpText();

// The IBBComMaster method of the call and its arguments (QID first).
struct TBitbusCall {
  int32_t dispid = 0;
  std::vector<TVariant> args;
  bool usesObjectSettings = false;  // Exchange, Init, ReadArchiv take address, retries and timings from
                                    // the object's properties
};
TBitbusCall BuildBitbusCall(const TBitbusOptions& o, int32_t qid);

// One IBBComMasterEvents event as the JSON line kavrinctl prints; result is set to its BBResult
// (-1 for an event that carries none).
std::string BitbusEventToJson(int32_t dispid, const std::vector<TVariant>& args, int& result);

}  // namespace kavrin::ctl
