#pragma once

// Notifications to the service manager (systemd's Type=notify). Each is a
// no-op when the process was not started by one (no NOTIFY_SOCKET), so the
// service runs the same from a shell.

#include <chrono>
#include <optional>

namespace varrow::systemd {

// READY=1: start-up is complete.
void notify_ready();
// STOPPING=1: an orderly stop has begun.
void notify_stopping();
// WATCHDOG=1: the service is alive.
void notify_watchdog();

// The watchdog period the manager expects pings within (WatchdogSec=), or
// nothing when no watchdog is set for this process.
std::optional<std::chrono::microseconds> watchdog_period();

}  // namespace varrow::systemd
