/*
 * Keeps the table of external program paths in force: a copy of the built-in defaults that tests
 * may replace or reset, while the defaults never change.
 */
#include "xplatform/qszrsvc/ZrSysPaths.h"

namespace {

const ZrSysPaths kDefaultPaths = {
    "/sbin/ip",     "/sbin/ifconfig",          "/sbin/route", "/sbin/sysctl",
    "/sbin/ip6tables", "/sbin/ip6tables-restore", "/bin/rm",
    "/usr/bin/pidof", "/usr/local/kyvel/kyvelsvc",
};

ZrSysPaths g_paths = kDefaultPaths;

}  // namespace

const ZrSysPaths& ZrDefaultSysPaths() { return kDefaultPaths; }

const ZrSysPaths& ZrGetSysPaths() { return g_paths; }

void ZrSetSysPaths(const ZrSysPaths& paths) { g_paths = paths; }

void ZrResetSysPaths() { g_paths = kDefaultPaths; }
