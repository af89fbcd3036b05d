/*
 * Reads and checks the modbus command's dial-up modem options, and turns them into the modem
 * link's property array and its readable status lines. ParseModemOption is one of the option
 * readers tried on each word and records that a modem option was seen. CheckModemOptions must run
 * once the whole line is read, since it rejects those options on other transports and sizes the
 * link time-out from the final attempt, time-out and pause values. BuildModemTransportProps and
 * ModemStateLine read the options it leaves behind.
 */
#include "tools/kavrinctl/ctl_modem.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "tools/kavrinctl/ctl_command.h"
#include "tools/kavrinctl/ctl_request.h"

namespace kavrin::ctl {
namespace {

int ParseWhole(const std::string& text, const std::string& what, int min, int max) {
  int v = 0;
  // Base 10 only, into int; the empty check and the end-pointer check reject "" and trailing text
  // such as "60s".
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
    throw EUsageError(fmt::format("{} must be a whole number, got '{}'", what, text));
  if (v < min || v > max)
    throw EUsageError(fmt::format("{} must be between {} and {}, got {}", what, min, max, v));
  return v;
}

// A carriage return or another control character would end the modem's command line early.
const std::string& CommandText(const std::string& text, const std::string& what) {
  // Read as unsigned char so bytes above 0x7F pass instead of turning negative and failing the
  // check.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) throw EUsageError(fmt::format("{} must not hold control characters", what));
  return text;
}

}  // namespace

bool ParseModemOption(const std::vector<std::string>& argv, size_t& i, TCtlOptions& o) {
  const std::string& a = argv[i];
  auto value = [&]() -> const std::string& { return OptionValue(argv, i); };
  TCtlModemOptions& m = o.modem;
  if (a == "--phone") {
    m.phone = CommandText(value(), "--phone");
  } else if (a == "--init") {
    m.init = CommandText(value(), "--init");
  } else if (a == "--pulse") {
    m.pulse = true;
  } else if (a == "--connect-timeout") {
    m.connectTimeoutS = ParseWhole(value(), a, 1, 3600);
  } else if (a == "--attempts") {
    m.attempts = ParseWhole(value(), a, 1, 100);
  } else if (a == "--between") {
    m.betweenS = ParseWhole(value(), a, 0, 3600);
  } else {
    return false;
  }
  // Reached only by branches that took an option, so a word that is no modem option leaves given
  // unchanged.
  m.given = true;
  return true;
}

void CheckModemOptions(TCtlOptions& o) {
  if (o.transport != "modem") {
    if (o.modem.given)
      throw EUsageError(
          "--phone, --init, --pulse, --connect-timeout, --attempts and --between "
          "need --transport modem");
    return;
  }
  if (o.modem.phone.empty()) throw EUsageError("--phone is required with --transport modem");
  // Every attempt may take the whole connection time-out, a pause and a hang-up of a few seconds.
  const int64_t dialling =
      int64_t(o.modem.attempts) * (o.modem.connectTimeoutS + o.modem.betweenS + 10) * 1000 + 15000;
  // Only raises: a --link-timeout longer than the dialling time stays as given, and the result is
  // capped at 86400000 ms so it fits the int field.
  o.linkTimeoutMs =
      static_cast<int>(std::min<int64_t>(std::max<int64_t>(o.linkTimeoutMs, dialling), 86400000));
}

TVariant BuildModemTransportProps(const TCtlOptions& o) {
  const TCtlModemOptions& m = o.modem;
  // Positional array: a leading 2 (BuildTransportProps uses 0 for rs232 and 1 for rs485), then
  // port, speed index (SpeedIndexOfBaud throws for an unlisted baud), timings and retries, then
  // init, pulse flag, phone, time-out, attempts and pause; the trailing constants come from this
  // code alone.
  return TVariant::Array({TVariant(int32_t{2}), TVariant(o.port), TVariant(int32_t{SpeedIndexOfBaud(o.baud)}),
                          TVariant(int32_t{0}), TVariant(int32_t{o.answerDelayMs}),
                          TVariant(int32_t{o.byteTimeoutMs}), TVariant(int32_t{o.retries}), TVariant(m.init),
                          TVariant(m.pulse), TVariant(m.phone), TVariant(int32_t{m.connectTimeoutS}),
                          TVariant(int32_t{m.attempts}), TVariant(int32_t{m.betweenS}), TVariant(false),
                          TVariant(int32_t{0}), TVariant(false)});
}

std::string ModemStateLine(int32_t state, const TCtlOptions& o) {
  // A state not listed gives an empty string, meaning no line is shown for it.
  switch (state) {
    case 16:
      return "modem: connecting";
    case 5:
      return "modem: initialising";
    case 6:
      return fmt::format("modem: dialling {}…", o.modem.phone);
    case 4:
      return "modem: ERROR (the modem refused a command)";
    case 7:
      return "modem: connected";
    case 8:
      return "modem: no carrier";
    case 9:
      return "modem: no dial tone";
    case 10:
      return "modem: busy";
    case 11:
      return "modem: no answer";
    case 15:
      return "modem: connection sequence finished";
    case 17:
      return "modem: the modem does not respond";
    case 1:
      return "modem: link up";
    case 0:
      return "modem: link down";
    default:
      return "";
  }
}

std::string ModemHelpText() {
  return R"(Dial-up modem link (--transport modem; --port is the modem's serial device):
  --phone NUMBER            number to dial (required), sent to the modem as written
  --init STRING             initialisation command sent first, e.g. "AT&F" (default: none)
  --pulse                   pulse dialling (ATDP) instead of tone (ATDT)
  --connect-timeout S       seconds to wait for the result of one dial (default 60)
  --attempts N              dial attempts (default 1)
  --between S               seconds between two attempts (default 5)
  The link states go to standard error while the modem dials ("modem: dialling 555…", "modem: busy").
  The link time-out is raised to cover every attempt.
)";
}

}  // namespace kavrin::ctl
