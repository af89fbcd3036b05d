// Automation errors: the exception a call raises inside the server, carried to the client with its text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kavrin::automation {

// Result codes of the automation runtime that this layer produces.
constexpr int32_t kDispEException = static_cast<int32_t>(0x80020009);  // exception raised by the object
constexpr int32_t kDispEMemberNotFound = static_cast<int32_t>(0x80020003);
constexpr int32_t kDispETypeMismatch = static_cast<int32_t>(0x80020005);
constexpr int32_t kDispEBadParamCount = static_cast<int32_t>(0x8002000E);
constexpr int32_t kClassENotRegistered = static_cast<int32_t>(0x80040154);
constexpr int32_t kConnectEAdviseLimit = static_cast<int32_t>(0x80040201);
constexpr int32_t kConnectENoConnection = static_cast<int32_t>(0x80040200);
constexpr int32_t kRpcEDisconnected = static_cast<int32_t>(0x80010108);  // object or server gone
constexpr int32_t kRpcEServerUnavailable = static_cast<int32_t>(0x800706BA);
constexpr int32_t kEAccessDenied = static_cast<int32_t>(0x80070005);
constexpr int32_t kENoInterface = static_cast<int32_t>(0x80004002);  // the object does not offer it

// Raised by server objects to fail a call with a given code, and raised on the client side for every
// failed call: what() is the server's text of the exception.
class EAutomationError : public std::runtime_error {
 public:
  explicit EAutomationError(const std::string& description, int32_t hresult = kDispEException,
                            std::string source = {})
      : std::runtime_error(description), hresult_(hresult), source_(std::move(source)) {}
  int32_t HResult() const { return hresult_; }
  const std::string& Source() const { return source_; }

 private:
  int32_t hresult_;
  std::string source_;
};

}  // namespace kavrin::automation
