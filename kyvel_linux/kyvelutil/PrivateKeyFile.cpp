/*
 * Checks a private key file before it is stored. ReadFile pulls the whole regular file into key in
 * 4 KiB chunks, bounded by PRIVATE_KEY_MAX_SIZE. readprivateKeyFile then parses it as a PEM
 * private key with a passphrase callback that only records that it was asked. When a certificate
 * of the given name is in the certificate folder, the key must also match it. Every failing path
 * clears key, so the caller holds key text only on success.
 */
#include "kyvel_linux/kyvelutil/PrivateKeyFile.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kyvel_linux/ConnStore/KyvelCert.h"

namespace {

// Never prompts: an encrypted key is refused, and the prompt is how we know.
int NoPassphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

bool ReadFile(const char* path, SecureText& key, std::string* why) {
    // O_NONBLOCK keeps open from hanging on a FIFO or device path, which the regular-file test
    // below then refuses.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = std::string(path) + " is not a regular file";
        close(fd);
        return false;
    }
    // The size is checked before reading and again after each chunk, because the file can grow
    // between fstat and the reads.
    if (st.st_size > PRIVATE_KEY_MAX_SIZE) {
        *why = std::string(path) + " is larger than 64 KiB";
        close(fd);
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read ") + path + ": " + strerror(errno);
            OPENSSL_cleanse(buf, sizeof buf);
            close(fd);
            return false;
        }
        if (n == 0) break;
        key.append(buf, size_t(n));
        if (key.size() > PRIVATE_KEY_MAX_SIZE) {
            *why = std::string(path) + " is larger than 64 KiB";
            OPENSSL_cleanse(buf, sizeof buf);
            close(fd);
            return false;
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
    close(fd);
    return true;
}

}  // namespace

bool readprivateKeyFile(const char* path, const char* certName, SecureText& key, std::string* why) {
    key.clear();
    if (!ReadFile(path, key, why)) {
        key.clear();
        return false;
    }
    bool asked = false;
    BIO* bio = BIO_new_mem_buf(key.data(), int(key.size()));
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, &asked) : nullptr;
    BIO_free(bio);
    // The OpenSSL error queue is emptied so that a failed parse leaves nothing behind for later
    // OpenSSL calls in the process.
    ERR_clear_error();
    bool ok = pkey != nullptr;
    if (!ok) *why = asked ? "the key is encrypted" : "the file holds no PEM private key";
    // With a null certName the path is only the folder plus ".pem", and the certName test below
    // leaves it unused.
    std::string certPath = get_cert_folder_path() + (certName ? certName : "") + ".pem";
    // A missing certificate file skips the match. A present file that cannot be opened or parsed
    // fails it, like a mismatch.
    if (ok && certName && is_regular_file(certPath.c_str())) {
        X509* cert = nullptr;
        if (FILE* f = fopen(certPath.c_str(), "r")) {
            cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
            fclose(f);
        }
        if (!cert || X509_check_private_key(cert, pkey) != 1) {
            ok = false;
            *why = "the key does not match the certificate " + certPath;
        }
        X509_free(cert);
        ERR_clear_error();
    }
    EVP_PKEY_free(pkey);
    if (!ok) key.clear();
    return ok;
}
