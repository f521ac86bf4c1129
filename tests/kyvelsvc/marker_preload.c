/* A library that leaves a mark when a process loads it: the set-user-id
   program must never load it from the caller's LD_PRELOAD. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void kyvel_marker(void) {
    char exe[256] = {0}, path[512];
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return;
    const char* base = strrchr(exe, '/') ? strrchr(exe, '/') + 1 : exe;
    snprintf(path, sizeof path, "/tmp/preload-marker.%d.%s", (int)getpid(), base);
    int fd = open(path, O_WRONLY | O_CREAT, 0666);
    if (fd >= 0) close(fd);
}
