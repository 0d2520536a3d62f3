// Waiting in tests of Qt code whose answers arrive as events.
#pragma once

#include <chrono>
#include <functional>

namespace telvaro::testkit {

// Handles Qt's events, 20 ms at a time, until `cond` holds or `timeout` passes; whether it holds.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Runs an event loop of its own until `cond` holds (asked every 10 ms) or `timeout` passes;
// whether it holds.
bool RunLoopUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace telvaro::testkit
