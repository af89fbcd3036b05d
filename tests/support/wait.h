// Waiting for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace kavrin::test {

// Polls the condition until it holds (true) or the limit passes (false). Limits are generous: they
// only bound a test that fails, and a loaded machine or a sanitizer build is slow.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kavrin::test
