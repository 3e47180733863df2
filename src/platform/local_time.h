// The broken-down local time of an instant, from whichever thread-safe call the C library
// offers (localtime_r is POSIX, localtime_s its Windows counterpart).
#pragma once

#include <ctime>

namespace dovan {

inline std::tm local_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

}  // namespace dovan
