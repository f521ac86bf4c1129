/* A stand-in for the desktop's proxy library: the answer comes from the
 * environment the lookup runs with (KYVEL_STUB_PROXY), so a test sees that
 * environment arrive. Special answers: NULL (no list), EMPTY (empty list),
 * HANG (never answers), IDS (the caller's ids as a host name). Calls are
 * noted in KYVEL_STUB_LOG when set. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int g_factory;

static void note(const char* what) {
    const char* path = getenv("KYVEL_STUB_LOG");
    if (!path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%s %d\n", what, (int)getpid());
    fclose(f);
}

void* px_proxy_factory_new(void) {
    note("new");
    return &g_factory;
}

void px_proxy_factory_free(void* f) {
    if (f == &g_factory) note("free");
}

void px_proxy_factory_free_proxies(char** proxies) {
    note("free_proxies");
    for (char** p = proxies; p && *p; p++) free(*p);
    free(proxies);
}

char** px_proxy_factory_get_proxies(void* f, const char* url) {
    const char* want = getenv("KYVEL_STUB_PROXY");
    (void)url;
    if (f != &g_factory || !want || strcmp(want, "NULL") == 0) return NULL;
    note("get");
    if (strcmp(want, "HANG") == 0) {
        for (;;) pause();
    }
    char** list = calloc(2, sizeof *list);
    if (!list || strcmp(want, "EMPTY") == 0) return list;
    if (strcmp(want, "IDS") == 0) {
        uid_t r, e, s;
        gid_t rg, eg, sg;
        char buf[160];
        getresuid(&r, &e, &s);
        getresgid(&rg, &eg, &sg);
        snprintf(buf, sizeof buf, "http://u%u-%u-%u-g%u-%u-%u-n%d:1", (unsigned)r, (unsigned)e, (unsigned)s,
                 (unsigned)rg, (unsigned)eg, (unsigned)sg, getgroups(0, NULL));
        list[0] = strdup(buf);
    } else {
        list[0] = strdup(want);
    }
    return list;
}
