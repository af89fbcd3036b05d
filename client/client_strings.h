// The string table of the client components: every caption and message they show.
#pragma once

#include <QString>

namespace kavrin::client::strings {

// Each function wraps a compile-time literal with QStringLiteral, so every call returns a QString
// with no runtime conversion from UTF-8.
inline QString DlgCaption() {
  return QStringLiteral("Настройка связи");
}
inline QString TransportSelect() {
  return QStringLiteral("Выбор транспорта:");
}
inline QString Ok() {
  return QStringLiteral("OK");
}
inline QString Apply() {
  return QStringLiteral("Применить");
}
inline QString Cancel() {
  return QStringLiteral("Отмена");
}
inline QString NilDlgManager() {
  return QStringLiteral("ADlgManager не может быть nil");
}

// The transport names stay in Latin letters, unlike the Russian captions around them.
inline QString RS232Name() {
  return QStringLiteral("RS232");
}
inline QString RS485Name() {
  return QStringLiteral("RS485");
}
inline QString WrongParameter() {
  return QStringLiteral("Неверно задан параметр");
}
// The message of a refused value: the text above, then the field and the value.
inline QString WrongParameterOf(const QString& field, const QString& value) {
  // Appends the field and the value after an exclamation mark: WrongParameterOf("Speed", "abc")
  // gives the WrongParameter text followed by "! Speed: «abc».". The two-argument arg fills %1 and
  // %2 in one pass, so a percent sign inside field or value is not substituted again.
  return WrongParameter() + QStringLiteral("! %1: «%2».").arg(field, value);
}

inline QString TransportGroup() {
  return QStringLiteral("Параметры транспорта");
}
inline QString ComPort() {
  return QStringLiteral("COM-порт");
}
inline QString Speed() {
  return QStringLiteral("Скорость обмена, бит/с");
}
inline QString SpeedHint() {
  return QStringLiteral("Выбор скорости передачи");
}
inline QString FlowControl() {
  return QStringLiteral("Управление потоком");
}
// FlowNone and ParityNone return the same word but are separate functions, so either caption can
// change without touching the other.
inline QString FlowNone() {
  return QStringLiteral("Нет");
}
inline QString FlowHardware() {
  return QStringLiteral("Аппаратное");
}
inline QString LastByteTime() {
  return QStringLiteral("Время последнего байта, мс");
}
inline QString AnswerDelay() {
  return QStringLiteral("Ожидание ответа, мс");
}
inline QString RetriesCount() {
  return QStringLiteral("Количество повторов");
}
inline QString ByteTimeout() {
  return QStringLiteral("Байтовый таймаут, мс");
}
inline QString UseDCOM() {
  return QStringLiteral("Использовать DCOM");
}
inline QString RemotePCName() {
  return QStringLiteral("Имя удаленного компьютера");
}

inline QString ModbusGroup() {
  return QStringLiteral("Параметры ModBus");
}
inline QString DeviceAddress() {
  return QStringLiteral("Адрес устройства");
}
inline QString Mode() {
  return QStringLiteral("Режим работы");
}
inline QString Parity() {
  return QStringLiteral("Четность");
}
inline QString ParityNone() {
  return QStringLiteral("Нет");
}
inline QString ParityOdd() {
  return QStringLiteral("Нечет");
}
inline QString ParityEven() {
  return QStringLiteral("Чет");
}

inline QString NotConnected() {
  // This is the only English message here; it names the Connect and ConnectTo calls that must come
  // before the operation.
  return QStringLiteral(
      "DefaultInterface is NULL. Component is not connected to Server. You must call 'Connect' or "
      "'ConnectTo' before this operation");
}

}  // namespace kavrin::client::strings
