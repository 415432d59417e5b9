#include "tunnel/provider/system_uptime.h"

#include <time.h>

namespace tavi {

double systemUptime() {
    timespec ts{};
    // CLOCK_MONOTONIC cannot fail with a valid timespec pointer.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tavi
