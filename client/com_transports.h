// The RS-232 and RS-485 transport components: serial settings as properties, sent to the server's
// AnyTransport as the transport property array.
#pragma once

#include <vector>

#include "client/server_defs.h"

namespace kavrin::client {

class TComTransport : public TAnyTransportCustom {
  Q_OBJECT
  Q_PROPERTY(QString Port READ Port WRITE SetPort)
  Q_PROPERTY(kavrin::client::TComTransportSpeed Speed READ Speed WRITE SetSpeed)
  Q_PROPERTY(int AnswerDelay READ AnswerDelay WRITE SetAnswerDelay)
  Q_PROPERTY(int Retries READ Retries WRITE SetRetries)
  Q_PROPERTY(int ByteTimeout READ ByteTimeout WRITE SetByteTimeout)
  Q_PROPERTY(kavrin::client::TComFlowContol FlowControl READ FlowControl WRITE SetFlowControl)

 public:
  QString Port() const { return FPort; }
  // "COMn" (n = 1..255, any letter case), a device path under /dev/, or any absolute path that leads to a
  // character device (a symbolic link to a pseudo-terminal); anything else is refused with the message
  // "Неверно задан параметр! COM-порт: «…»." and changes nothing.
  void SetPort(const QString& Value);
  static bool IsValidPort(const QString& Value);
  TComTransportSpeed Speed() const { return FSpeed; }
  void SetSpeed(TComTransportSpeed Value);
  int32_t AnswerDelay() const { return FAnswerDelay; }
  void SetAnswerDelay(int32_t Value);
  int32_t Retries() const { return FRetries; }
  void SetRetries(int32_t Value);
  int32_t ByteTimeout() const { return FByteTimeout; }
  void SetByteTimeout(int32_t Value);
  TComFlowContol FlowControl() const { return FFlowControl; }
  void SetFlowControl(TComFlowContol Value);

  TVariant GetProps() const override;
  void SetProps(const TVariant& Value) override;
  void ApplyProps() override;
  TBasePropsFrame* CreatePropsFrame() override;
  // The transport property array the server gets.
  virtual TVariant ServerProps() const;

 protected:
  TComTransport(TTransportType type, QObject* parent);

  QString FPort = QStringLiteral("COM1");
  TComTransportSpeed FSpeed = cts19200;
  int32_t FAnswerDelay = 500;
  int32_t FRetries = 10;
  int32_t FByteTimeout = 10;
  TComFlowContol FFlowControl = fcNone;
  int32_t FLastByteTime = 5;  // RS-485 only

 private:
  // The link's part of both property arrays: kind, port, speed, then flow control and the delays
  // (RS-232) or the delays and the last-byte time (RS-485). TEnumElement is the element type of speed
  // and flow control: uint8_t in the component's own array, uint32_t in the one the server gets.
  template <class TEnumElement>
  std::vector<TVariant> LinkProps() const;
};

class TRS232Transport : public TComTransport {
  Q_OBJECT
 public:
  explicit TRS232Transport(QObject* parent = nullptr);
};

class TRS485Transport : public TComTransport {
  Q_OBJECT
  Q_PROPERTY(int LastByteTime READ LastByteTime WRITE SetLastByteTime)
 public:
  explicit TRS485Transport(QObject* parent = nullptr);
  int32_t LastByteTime() const { return FLastByteTime; }
  void SetLastByteTime(int32_t Value);
};

}  // namespace kavrin::client
