/*
 * Computes the MD5 digest of a file, opened with the real user's rights, and returns it as
 * lowercase hex text on the heap. computeCertHash opens and checks the file, and md5OfFile streams
 * it through OpenSSL.
 */
#include "kyvel_linux/kyvelcommon/KyvelCommon.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "kyvel_linux/kyvelcommon/UserFiles.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelcommon"

namespace {

// Reads the file in 4096-byte pieces into an OpenSSL MD5 context, and retries a read cut short by
// EINTR. It returns false on a read error or a failed OpenSSL step, and frees the context on every
// path.
bool md5OfFile(int fd, unsigned char* md, unsigned int* mdLen) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    unsigned char buf[4096];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            perror("fread");
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            ok = EVP_DigestUpdate(ctx, buf, (size_t)n) == 1;
        }
    }
    // Finalizes only when every read and update succeeded, so mdLen stays 0 otherwise.
    ok = ok && EVP_DigestFinal_ex(ctx, md, mdLen) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

char* computeCertHash(const char* file) {
    if (!file) {
        QSLOG(EV, kQSLogError, "Null Parameter");
        return nullptr;
    }
    // A set-user-id caller reads only what the user could read.
    int fd = svcOpenAsUser(file, O_RDONLY, 0);
    if (fd < 0) {
        perror(file);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        perror("Error opening certificate file ");
        close(fd);
        return nullptr;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    bool ok = md5OfFile(fd, md, &mdLen);
    close(fd);
    // The 64 zeroed bytes hold 32 digits, and the zeros after them end the text.
    char* hex = ok ? (char*)calloc(1, 64) : nullptr;
    if (!hex) return nullptr;
    // Each byte writes two digits and a NUL at 2*i, and the next byte overwrites that NUL; for
    // example 0xab at i=3 fills hex[6] and hex[7] with "ab".
    for (unsigned int i = 0; i < mdLen && i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}
