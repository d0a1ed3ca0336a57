#pragma once
// Timing helpers shared by the hand-written benchmarks: they print figures, never fail.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace quillora::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One line: the name, the run count, and the median, minimum and maximum in milliseconds.
inline void report_ms(const char* name, std::vector<double> ms, int decimals = 3) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    std::printf("%-52s runs %3zu  median %7.*f ms  min %7.*f  max %7.*f\n", name, ms.size(),
                decimals, ms[ms.size() / 2], decimals, ms.front(), decimals, ms.back());
}

}  // namespace quillora::bench
