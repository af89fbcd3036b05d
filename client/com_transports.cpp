/*
 * Holds the serial-link settings of the RS-232 and RS-485 transport components and pushes them to
 * the server object held in FAT. Each setter stores its field and calls ApplyProps, which sends
 * ServerProps unless the component is at design time, has no server object, or is inside a
 * BeginUpdate/EndUpdate bracket. GetProps and SetProps exchange one flat array with the settings
 * frame: the seven link elements from LinkProps, then the remote machine name at index 7 and the
 * DCOM flag at index 8. The two kinds differ only from index 3 on: RS-232 puts flow control first,
 * and RS-485 appends the last-byte time.
 */
#include "client/com_transports.h"

#include <sys/stat.h>

#include <QFile>
#include <QRegularExpression>

#include "client/client_strings.h"
#include "client/rs_props_frame.h"

namespace kavrin::client {

TComTransport::TComTransport(TTransportType type, QObject* parent) : TAnyTransportCustom(type, parent) {}

bool TComTransport::IsValidPort(const QString& Value) {
  // The size test guarantees at least one character after the prefix; "com12" gives 12 and passes,
  // while "COM0" and "COM256" fail the range test.
  if (Value.size() > 3 && Value.left(3).compare(QStringLiteral("COM"), Qt::CaseInsensitive) == 0) {
    bool ok = false;
    const int n = Value.mid(3).toInt(&ok, 10);
    // toInt accepts a leading sign, so the first-digit test is what refuses "COM+5"; "COM1x" fails
    // toInt itself.
    return ok && Value.mid(3).at(0).isDigit() && n >= 1 && n <= 255;
  }
  // Device paths: /dev/ttyUSB0, /dev/serial/by-id/..., /dev/pts/7 (also one not plugged in yet).
  static const QRegularExpression path(QStringLiteral("^/dev/[^\\s]+$"));
  // Existence is not checked on this branch, and a path containing "/../" falls through to the
  // stat test below.
  if (path.match(Value).hasMatch() && !Value.contains(QStringLiteral("/../"))) return true;
  // Any other path the server can open: one that leads to a character device (a symbolic link of the
  // user's own, a simulator's link to its pseudo-terminal).
  struct stat st {};
  // stat follows symbolic links, so a link is judged by its target; a relative path, a missing
  // file or a target that is not a character device is refused.
  return Value.startsWith(QLatin1Char('/')) && ::stat(QFile::encodeName(Value).constData(), &st) == 0 &&
         S_ISCHR(st.st_mode);
}

void TComTransport::SetPort(const QString& Value) {
  // A refused value leaves FPort as it was and sends nothing to the server.
  if (!IsValidPort(Value)) {
    ShowMessage(strings::WrongParameterOf(strings::ComPort(), Value));
    return;
  }
  FPort = Value;
  ApplyProps();
}

void TComTransport::SetSpeed(TComTransportSpeed Value) {
  FSpeed = Value;
  ApplyProps();
}
void TComTransport::SetAnswerDelay(int32_t Value) {
  FAnswerDelay = Value;
  ApplyProps();
}
void TComTransport::SetRetries(int32_t Value) {
  FRetries = Value;
  ApplyProps();
}
void TComTransport::SetByteTimeout(int32_t Value) {
  FByteTimeout = Value;
  ApplyProps();
}
void TComTransport::SetFlowControl(TComFlowContol Value) {
  FFlowControl = Value;
  ApplyProps();
}

// Index layout: 0 kind, 1 port, 2 speed, then 3–6; RS-485 defaults give [kind, "COM1", speed, 500,
// 10, 10, 5].
template <class TEnumElement>
std::vector<TVariant> TComTransport::LinkProps() const {
  std::vector<TVariant> a;
  // SetProps never reads index 0, so the kind cannot be changed through the array.
  a.push_back(TVariant(static_cast<uint8_t>(FTransportType)));
  a.push_back(TVariant(FPort.toStdString()));
  a.push_back(TVariant(static_cast<TEnumElement>(FSpeed)));
  if (FTransportType == ttRS232) {
    a.push_back(TVariant(static_cast<TEnumElement>(FFlowControl)));
    a.push_back(TVariant(FAnswerDelay));
    a.push_back(TVariant(FByteTimeout));
    a.push_back(TVariant(FRetries));
  } else {
    a.push_back(TVariant(FAnswerDelay));
    a.push_back(TVariant(FByteTimeout));
    a.push_back(TVariant(FRetries));
    a.push_back(TVariant(FLastByteTime));
  }
  return a;
}

TVariant TComTransport::GetProps() const {
  std::vector<TVariant> a = LinkProps<uint8_t>();
  // Indices 7 and 8 follow the seven link elements and must stay in step with what SetProps reads.
  a.push_back(TVariant(FRemoteMachineName.toStdString()));
  a.push_back(TVariant(FUseDCOM));
  return TVariant::Array(std::move(a));
}

void TComTransport::SetProps(const TVariant& Value) {
  // BeginUpdate keeps ApplyProps silent while the fields change; on a failed conversion the catch
  // drops the update count without EndUpdate, so nothing is sent, and the exception reaches the
  // caller.
  BeginUpdate();
  try {
    FPort = QString::fromStdString(Value[1].ToString());
    FSpeed = static_cast<TComTransportSpeed>(Value[2].ToByte());
    if (FTransportType == ttRS232) {
      FFlowControl = static_cast<TComFlowContol>(Value[3].ToByte());
      FAnswerDelay = Value[4].ToInt32();
      FByteTimeout = Value[5].ToInt32();
      FRetries = Value[6].ToInt32();
    } else {
      FAnswerDelay = Value[3].ToInt32();
      FByteTimeout = Value[4].ToInt32();
      FRetries = Value[5].ToInt32();
      FLastByteTime = Value[6].ToInt32();
    }
    SetRemoteMachineName(QString::fromStdString(Value[7].ToString()));
    SetUseDCOM(Value[8].ToBool());
  } catch (...) {
    --FUpdating;
    throw;
  }
  EndUpdate();
}

TVariant TComTransport::ServerProps() const {
  // The server array carries speed and flow control as uint32_t elements and has no machine name
  // or DCOM flag.
  return TVariant::Array(LinkProps<uint32_t>());
}

void TComTransport::ApplyProps() {
  if (FDesignTime || !FAT || FUpdating) return;
  FAT->SetProps(ServerProps());
}

TBasePropsFrame* TComTransport::CreatePropsFrame() {
  return new TRSPropsFrame();
}

TRS232Transport::TRS232Transport(QObject* parent) : TComTransport(ttRS232, parent) {
  FDisplayName = strings::RS232Name();
}

TRS485Transport::TRS485Transport(QObject* parent) : TComTransport(ttRS485, parent) {
  FDisplayName = strings::RS485Name();
}

// Only the RS-485 component exposes this setter; RS-232 never sends FLastByteTime.
void TRS485Transport::SetLastByteTime(int32_t Value) {
  FLastByteTime = Value;
  ApplyProps();
}

}  // namespace kavrin::client
