#include "xplatform/qshttp/QSProxyInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "xplatform/qsxp/QSLog.h"

#define EV "http_connection"

// Nulls the pointer so repeated calls do not free twice. secret wipes the text up to its
// terminator first.
static void free_text(char*& text, bool secret = false) {
    if (text && secret) explicit_bzero(text, strlen(text));
    free(text);
    text = nullptr;
}

// Copies exactly len bytes and adds a terminator, so it can take a prefix of a longer string. dest
// is untouched on failure.
static bool copy_text(char*& dest, const char* src, size_t len) {
    char* copy = static_cast<char*>(malloc(len + 1));
    if (!copy) return false;
    memcpy(copy, src, len);
    copy[len] = '\0';
    dest = copy;
    return true;
}

QSProxyInfo::QSProxyInfo() : m_username(nullptr), m_password(nullptr), m_domain(nullptr) {
    memset(&m_proxyAddr, 0, sizeof(m_proxyAddr));
}

QSProxyInfo::QSProxyInfo(const struct sockaddr* addr, socklen_t len, const char* user, const char* password,
                         const char* domain)
    : QSProxyInfo() {
    // Otherwise the address stays zeroed, and in_use reports false.
    if (addr && len >= 1 && len <= sizeof(m_proxyAddr)) memcpy(&m_proxyAddr, addr, len);
    set_credentials(user, password, domain);
}

QSProxyInfo::QSProxyInfo(uint32_t ipv4, uint16_t port, const char* user, const char* password, const char* domain)
    : QSProxyInfo() {
    struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&m_proxyAddr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(ipv4);
    sin->sin_port = htons(port);
    set_credentials(user, password, domain);
}

QSProxyInfo::~QSProxyInfo() {
    free_text(m_username);
    free_text(m_password, true);
    free_text(m_domain);
}

bool QSProxyInfo::in_use() const {
    if (m_proxyAddr.ss_family == AF_INET) {
        const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&m_proxyAddr);
        // Only the address decides; the port is not checked.
        return sin->sin_addr.s_addr != 0;
    }
    if (m_proxyAddr.ss_family == AF_INET6) {
        const struct sockaddr_in6* sin6 = reinterpret_cast<const struct sockaddr_in6*>(&m_proxyAddr);
        return !IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr);
    }
    return false;
}

const char* QSProxyInfo::get_username() const {
    if (!m_username || !*m_username) {
        QSLOG(EV, kQSLogInfo, "no user name");
        return nullptr;
    }
    QSLOG(EV, kQSLogInfo, "user name:%s.", m_username);
    return m_username;
}

const char* QSProxyInfo::get_password() const { return m_password && *m_password ? m_password : nullptr; }

const char* QSProxyInfo::get_domain() const { return m_domain && *m_domain ? m_domain : nullptr; }

int QSProxyInfo::set_credentials(const char* user, const char* password, const char* domain) {
    free_text(m_username);
    free_text(m_password, true);
    free_text(m_domain);
    bool ok = true;
    if (user) {
        const char* slash = strchr(user, '\\');
        // Splits when no domain is given or the user text begins with the given domain. "CORP\ann"
        // with no domain gives domain "CORP" and user "ann"; with domain "OTHER" the whole text
        // stays the user name.
        if (slash && (!domain || strncmp(user, domain, strlen(domain)) == 0)) {
            ok = copy_text(m_domain, user, size_t(slash - user)) && copy_text(m_username, slash + 1, strlen(slash + 1));
        } else {
            if (slash) QSLOG(EV, kQSLogWarn, "\\ in user name: %s, domain: %s", user, domain);
            ok = copy_text(m_username, user, strlen(user));
            // After success the domain is never null, but it may be empty; get_domain turns empty
            // into null.
            const char* d = domain ? domain : "";
            ok = ok && copy_text(m_domain, d, strlen(d));
        }
    } else {
        if (domain) QSLOG(EV, kQSLogWarn, "no user name but domain defined: %s", domain);
        const char* d = domain ? domain : "";
        ok = copy_text(m_domain, d, strlen(d));
    }
    // Without a password, m_password stays null.
    if (ok && password) ok = copy_text(m_password, password, strlen(password));
    return ok ? 0 : 1;
}
