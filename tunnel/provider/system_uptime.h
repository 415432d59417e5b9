#pragma once
// The machine's uptime for traffic snapshots: seconds, with fraction, since
// boot, not advancing while the machine sleeps (CLOCK_MONOTONIC).

#include <functional>

namespace tavi {

double systemUptime();

// Injected into the provider so tests control snapshot times.
using UptimeSource = std::function<double()>;

}  // namespace tavi
