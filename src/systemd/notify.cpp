#include "systemd/notify.hpp"

#include <systemd/sd-daemon.h>

namespace varrow::systemd {

// sd_notify's failure (the manager's socket gone) leaves nothing to do: the
// manager then acts on its own time-outs.
void notify_ready() { (void)sd_notify(0, "READY=1"); }
void notify_stopping() { (void)sd_notify(0, "STOPPING=1"); }
void notify_watchdog() { (void)sd_notify(0, "WATCHDOG=1"); }

std::optional<std::chrono::microseconds> watchdog_period() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace varrow::systemd
