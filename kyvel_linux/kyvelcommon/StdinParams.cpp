/*
 * Reads alternating key and value lines from a descriptor into the globals g_cookies, g_host and
 * g_cert_hash, all under one deadline. Even lines (from zero) are keys and odd lines their values.
 * It succeeds once a value line leaves all three set. It fails on a time-out, an over-long line,
 * early end of input, an invalid value or too many lines.
 */
#include "kyvel_linux/kyvelcommon/KyvelCommon.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "kyvel_linux/kyvelcommon/SvcValues.h"
#include "kyvel_linux/kyvelcommon/CommonClock.h"
#include "xplatform/qsxp/QSLog.h"

bool readParamsFromStdin(int fd, int budgetSeconds) {
    QSLOG("zrui", kQSLogInfo, "read from params... ");
    static const char* const keys[] = {"cookie", "oxahost", "cert_md5"};
    char** slots[] = {&g_cookies, &g_host, &g_cert_hash};
    // One deadline for every line, so a slow sender uses up budgetSeconds across all reads, not
    // per line.
    long long deadline = commonMonoMs() + (long long)budgetSeconds * 1000;
    std::string buf, key;
    bool eof = false;
    for (int lineNo = 0; lineNo < kStdinMaxLines; lineNo++) {
        std::string line;
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                break;
            }
            // With no line feed the buffer may not grow past kStdinLineMax; at end of input, a
            // leftover within that limit becomes the last line.
            if (buf.size() > (size_t)kStdinLineMax || eof) {
                if (eof && !buf.empty() && buf.size() <= (size_t)kStdinLineMax) {
                    line.swap(buf);  // the last line may come without its line feed
                    break;
                }
                fprintf(stderr, eof ? "Standard input ended early\n" : "Input line longer than %d characters\n",
                        kStdinLineMax);
                return false;
            }
            long long left = deadline - commonMonoMs();
            struct pollfd p = {fd, POLLIN, 0};
            // Time already used up counts as a time-out, so poll never gets a negative wait.
            int r = left > 0 ? poll(&p, 1, (int)left) : 0;
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                fprintf(stderr, "No data within %d seconds.\n", budgetSeconds);
                return false;
            }
            char tmp[4096];
            ssize_t n = read(fd, tmp, sizeof tmp);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) eof = true;
            else buf.append(tmp, (size_t)n);
        }
        // A line feed found after one large read can still end a line that is over the limit.
        if (line.size() > (size_t)kStdinLineMax) {
            fprintf(stderr, "Input line longer than %d characters\n", kStdinLineMax);
            return false;
        }
        if (lineNo % 2 == 0) {
            key = line;
            continue;
        }
        for (int k = 0; k < 3; k++) {
            // A key selects the first keyword it is a prefix of: "ox" selects oxahost and "c"
            // selects cookie, while a longer key such as "cookies" matches none.
            if (strncmp(keys[k], key.c_str(), key.size()) != 0 || key.size() > strlen(keys[k])) continue;
            if (!svcValidText(line.c_str()) || (k == 1 && !svcValidHost(line.c_str()))) {
                fprintf(stderr, "Invalid value for %s\n", keys[k]);
                return false;
            }
            // A repeated key frees and replaces the earlier value.
            free(*slots[k]);
            *slots[k] = strdup(line.c_str());
            break;
        }
        if (g_cookies && g_host && g_cert_hash) return true;
    }
    fprintf(stderr, "Max lines to read exceeded\n");
    return false;
}
