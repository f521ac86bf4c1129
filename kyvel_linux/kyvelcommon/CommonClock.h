// Milliseconds of the monotonic clock, for the functions' time budgets.
#pragma once

#include <time.h>

inline long long commonMonoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
