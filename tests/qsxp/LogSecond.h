// Waiting for the log's next second in tests.
#pragma once

#include <sys/time.h>
#include <unistd.h>

// Returns once the second of gettimeofday, which the log stamps its lines
// with and checks its file by, has changed. time() follows a coarser clock
// that can still show the old second a tick after gettimeofday's has moved
// on, so a wait on time() may end inside the second of the last line.
inline void waitNextLogSecond() {
    struct timeval start, now;
    gettimeofday(&start, nullptr);
    do {
        usleep(20 * 1000);
        gettimeofday(&now, nullptr);
    } while (now.tv_sec == start.tv_sec);
}
