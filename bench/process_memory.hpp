// Resident memory of a process as /proc reports it, for the benchmarks.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tavrin::bench {

// A KiB field of /proc/<process>/status ("VmRSS:", "VmHWM:"); -1 when it
// cannot be read. `process` is a pid or "self".
inline long status_kib(const std::string& process, std::string_view key) {
    std::ifstream in("/proc/" + process + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

inline long rss_kib(int pid) {
    return status_kib(std::to_string(pid), "VmRSS:");
}
inline long own_rss_kib() {
    return status_kib("self", "VmRSS:");
}
// The highest resident memory of this process since it started or since
// reset_own_peak_rss().
inline long own_peak_rss_kib() {
    return status_kib("self", "VmHWM:");
}
inline void reset_own_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace tavrin::bench
