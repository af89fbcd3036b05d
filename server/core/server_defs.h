// Kinds, display names and constants shared by the exchange server's workers and automation objects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kavrin {

class TVariant;

// Kind of a link (element 0 of a transport property array).
enum TTransportType : uint8_t { ttRS232 = 0, ttRS485 = 1, ttModem = 2, ttTFTP = 3, ttUSB = 4 };
constexpr int32_t kTransportTypeCount = 5;

// Kind of a protocol master (element 0 of a master property array).
enum TMasterType : uint8_t { mtMB = 0, mtBB = 1 };
constexpr int32_t kMasterTypeCount = 2;

// Kind of a transport task: ttService tasks are made by the transport for itself, never logged or answered.
enum TTaskType : uint8_t { ttData = 0, ttService = 1 };

// Kind of a master task: a request still to be sent, or an answer to decode.
enum TMasterTaskType : uint8_t { mtForm = 0, mtParse = 1 };

// Worker IDs are thread IDs; -1 means none everywhere.
constexpr int32_t kNoID = -1;

// Element of a TFTP transport property array that holds the proxy password (masked wherever arrays
// are logged).
constexpr int kTftpPasswordElement = 8;

// Request/answer buffer of every transport task and of a transport's answer buffer.
constexpr int32_t kTransportBufSize = 600;

// ServiceData of the ttService task that runs the modem's connection sequence.
constexpr uint32_t kServiceConnect = 5;

// Direction argument of LogTaskData / LogTransportData.
constexpr int32_t kDirectionIn = 0;
constexpr int32_t kDirectionOut = 1;

// Link states fired through OnStateChanged by the factory.
constexpr int32_t kStateDisconnected = 0;
constexpr int32_t kStateConnected = 1;
constexpr int32_t kStateDisconnectRequested = 2;
constexpr int32_t kStateConnecting = 3;

// Display names used in log lines ("RS232", "Modbus", ...); an unknown value gives "?<n>".
std::string TransportTypeName(int32_t type);
std::string MasterTypeName(int32_t type);
bool IsTransportType(int32_t value);
// Lower-case names for statistics labels ("rs232", "rs485", "modem", "tftp", "usb"; "modbus", "bitbus").
std::string TransportKindLabel(int32_t type);
std::string MasterKindLabel(int32_t type);
bool IsMasterType(int32_t value);

// A master reports each finished exchange through this (the exchange result array).
using TAnyMasterCallback = std::function<void(const TVariant& AData)>;

}  // namespace kavrin
