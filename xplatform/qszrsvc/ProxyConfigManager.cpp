/*
 * Holds the desktop-side (external) and gateway-side (internal) proxy settings plus the proxy used
 * to reach the OXA host, and merges them into one PAC script. setExternalConfig stores the
 * external setting and splits its exception list. determineOxaProxy then picks the OXA proxy and
 * resolves it into m_oxa_proxy_addr, which getOxaProxyAddr hands out. applyProxyForOXA reads that
 * choice, builds or reuses a PAC string for each side, and merges them with create_zr_pac. The
 * object owns the merged buffer in m_final_pac and frees it on the next merge or in clear.
 */
#include "xplatform/qszrsvc/ProxyConfigManager.h"

#include <ctype.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xplatform/qshttp/QSProxyPac.h"
#include "xplatform/qsxp/QSLog.h"

#define PCM_EVENT "ProxyConfigManager"

namespace {

// An exception entry starting with this token sets m_ext_bypass_local instead of being stored, so
// applyProxyForOXA later passes the local routes to create_external_pac.
const char kLocalEntry[] = "<local>";

// Gives the byte size of the stored address's family, or 0 for any other family, including the
// zeroed storage left when no OXA proxy was resolved.
size_t familyLength(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return sizeof(sockaddr_in);
    if (ss.ss_family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

}  // namespace

ProxyConfigManager::ProxyConfigManager()
    : m_ext_is_static(false),
      m_ext_dummy_created(false),
      m_ext_bypass_local(false),
      m_int_is_static(false),
      m_int_dummy_created(false),
      m_final_pac(nullptr),
      m_final_pac_len(0),
      m_session(nullptr) {
    // Entries are strdup copies, so free is registered as the list's release callback for them.
    m_ext_exceptions.setFreeCallback(free);
    memset(&m_oxa_proxy_addr, 0, sizeof(m_oxa_proxy_addr));
}

ProxyConfigManager::~ProxyConfigManager() { clear(); }

void ProxyConfigManager::clear() {
    m_ext_cfg.clear();
    m_int_cfg.clear();
    m_oxa_cfg.clear();
    m_ext_is_static = false;
    m_int_is_static = false;
    memset(&m_oxa_proxy_addr, 0, sizeof(m_oxa_proxy_addr));
    free(m_final_pac);
    m_final_pac = nullptr;
    m_final_pac_len = 0;
    clearProxyExceptions(m_ext_exceptions);
}

void ProxyConfigManager::clearProxyExceptions(QSList& list) { list.reset(); }

// Exceptions are ';'-separated, and each piece is trimmed of surrounding whitespace; empty pieces
// are skipped. For example, " <local> ; .intra ;; gw " sets m_ext_bypass_local and stores ".intra"
// and "gw".
void ProxyConfigManager::setExternalConfig(const char* proxy_cfg, bool is_static, const char* exceptions) {
    m_ext_cfg = proxy_cfg ? proxy_cfg : "";
    m_ext_is_static = is_static;
    clearProxyExceptions(m_ext_exceptions);
    if (!exceptions) return;
    const char* p = exceptions;
    while (*p) {
        const char* end = strchr(p, ';');
        if (!end) end = p + strlen(p);
        const char* b = p;
        const char* e = end;
        while (b < e && isspace(static_cast<unsigned char>(*b))) b++;
        while (e > b && isspace(static_cast<unsigned char>(e[-1]))) e--;
        if (e > b) {
            std::string piece(b, size_t(e - b));
            // This is a prefix test, so "<local>x" also counts as the local entry and is not
            // stored.
            if (piece.compare(0, strlen(kLocalEntry), kLocalEntry) == 0) {
                m_ext_bypass_local = true;
                QSLOG("session", kQSLogInfo, "Found %s", kLocalEntry);
            } else if (char* copy = strdup(piece.c_str())) {
                QSLOG("session", kQSLogInfo, "Adding proxy exception for %s", copy);
                m_ext_exceptions.insertTail(copy);
            }
        }
        // Steps past the ';', or stays on the terminator so the loop ends; a trailing ';'
        // therefore adds nothing.
        p = *end ? end + 1 : end;
    }
}

void ProxyConfigManager::setInternalConfig(const char* proxy_cfg, bool is_static) {
    m_int_cfg = proxy_cfg ? proxy_cfg : "";
    m_int_is_static = is_static;
}

void ProxyConfigManager::setOxaProxy(const char* proxy_cfg) { m_oxa_cfg = proxy_cfg ? proxy_cfg : ""; }

const char* ProxyConfigManager::getOxaProxy() const { return m_oxa_cfg.empty() ? nullptr : m_oxa_cfg.c_str(); }

// Chooses the proxy toward the OXA host. A host that matches an exception gets none. Otherwise an
// explicit OXA proxy is kept, or the static external proxy is used. The chosen proxy is then
// resolved, and it is dropped if it cannot be resolved.
void ProxyConfigManager::determineOxaProxy(const char* oxa_hostname) {
    const char* host = oxa_hostname ? oxa_hostname : "";
    size_t hostLen = strlen(host);
    for (QSListItem* it = m_ext_exceptions.getHead(); it; it = m_ext_exceptions.getNext(it)) {
        const char* ex = static_cast<const char*>(m_ext_exceptions.getValue(it));
        size_t exLen = strlen(ex);
        // The match is a plain suffix comparison: "corp.net" matches "gw.corp.net" and also
        // "mycorp.net". An empty host matches nothing, because empty pieces are never stored.
        if (exLen <= hostLen && memcmp(host + hostLen - exLen, ex, exLen) == 0) {
            QSLOG(PCM_EVENT, kQSLogInfo, "OXA matches proxy exception \"%s\"", ex);
            m_oxa_cfg.clear();
            return;
        }
    }
    if (m_oxa_cfg.empty()) {
        // A non-static external setting is a PAC script, not a host, so it cannot serve as the OXA
        // proxy.
        if (!m_ext_is_static || m_ext_cfg.empty()) return;
        setOxaProxy(m_ext_cfg.c_str());
    }
    // On failure getOxaProxy returns null, so applyProxyForOXA writes DIRECT for the OXA host.
    if (!getProxyIP(m_oxa_cfg.c_str(), reinterpret_cast<sockaddr*>(&m_oxa_proxy_addr), int(sizeof(m_oxa_proxy_addr)))) {
        m_oxa_cfg.clear();
        memset(&m_oxa_proxy_addr, 0, sizeof(m_oxa_proxy_addr));
    }
}

// Strips the port before resolving: "[fe80::1]:8080" becomes "fe80::1" and "proxy:3128" becomes
// "proxy". Every result is logged, but only the first address is copied out.
bool ProxyConfigManager::getProxyIP(const char* proxyHost, sockaddr* proxyAddr, int proxyAddrLen) {
    if (!proxyHost || !proxyAddr) return false;
    QSLOG(PCM_EVENT, kQSLogInfo, "Proxy host = %s", proxyHost);
    std::string host;
    const char* close = proxyHost[0] == '[' ? strchr(proxyHost, ']') : nullptr;
    if (close) {
        host.assign(proxyHost + 1, size_t(close - proxyHost - 1));
    } else {
        const char* colon = strchr(proxyHost, ':');
        host.assign(proxyHost, colon ? size_t(colon - proxyHost) : strlen(proxyHost));
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        QSLOG(PCM_EVENT, kQSLogError, "getaddrinfo failed to resolve proxyHost %s, err %d", host.c_str(), rc);
        return false;
    }
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) {
            strcpy(text, "?");
        }
        QSLOG(PCM_EVENT, kQSLogInfo, "proxy %s resolved to %s", host.c_str(), text);
    }
    // The copy happens only if the first address fits the caller's buffer; a negative length
    // always fails.
    bool ok = proxyAddrLen >= 0 && res->ai_addrlen <= socklen_t(proxyAddrLen);
    if (ok) memcpy(proxyAddr, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    return ok;
}

bool ProxyConfigManager::getOxaProxyAddr(sockaddr* proxyAddr, int proxyAddrLen) {
    size_t len = familyLength(m_oxa_proxy_addr);
    if (!proxyAddr || proxyAddrLen < 0 || len > size_t(proxyAddrLen)) return false;
    // Without a proxy the caller gets an all-zero address.
    size_t clearLen = size_t(proxyAddrLen) < sizeof(sockaddr_storage) ? size_t(proxyAddrLen) : sizeof(sockaddr_storage);
    memset(proxyAddr, 0, clearLen);
    memcpy(proxyAddr, &m_oxa_proxy_addr, len);
    return true;
}

// Each side takes one of three forms: a non-static setting used directly as its PAC, a static
// setting turned into a PAC, or a dummy PAC when the setting is empty. When both settings are
// empty, the method returns true and leaves m_final_pac untouched.
bool ProxyConfigManager::applyProxyForOXA(const char* oxa_hostname, const char* oxa_ip_str, QSList* routes,
                                          QSList* exclude_routes, QSList* local_rts) {
    // These flags record, for this call only, which sides fell back to a dummy string.
    m_ext_dummy_created = false;
    m_int_dummy_created = false;
    if (m_ext_cfg.empty() && m_int_cfg.empty()) {
        QSLOG(PCM_EVENT, kQSLogInfo, "No modification of the proxy settings is required");
        return true;
    }

    char* extMade = nullptr;
    const char* extPac = nullptr;
    if (!m_ext_cfg.empty() && !m_ext_is_static) {
        QSLOG(PCM_EVENT, kQSLogInfo, "Using the external PAC file provided by the client");
        extPac = m_ext_cfg.c_str();
    } else if (!m_ext_cfg.empty()) {
        // Local routes go in only when "<local>" appeared among the exceptions.
        int rc = create_external_pac(m_ext_cfg.c_str(), &m_ext_exceptions, m_ext_bypass_local ? local_rts : nullptr,
                                     &extMade);
        if (rc != 0) {
            QSLOG(PCM_EVENT, kQSLogError, "Failed to create an external PAC file: %d", rc);
            return false;
        }
        QSLOG(PCM_EVENT, kQSLogInfo, "Created an external PAC file");
        extPac = extMade;
    } else {
        int rc = create_external_pac(nullptr, nullptr, nullptr, &extMade);
        if (rc != 0) {
            QSLOG(PCM_EVENT, kQSLogError, "Failed to create dummy external PAC string: %d", rc);
            return false;
        }
        m_ext_dummy_created = true;
        QSLOG(PCM_EVENT, kQSLogInfo, "Created an dummy external PAC string");
        extPac = extMade;
    }

    char* intMade = nullptr;
    const char* intPac = nullptr;
    if (!m_int_cfg.empty() && !m_int_is_static) {
        QSLOG(PCM_EVENT, kQSLogInfo, "Using the internal PAC file provided by the OXA");
        intPac = m_int_cfg.c_str();
    } else if (!m_int_cfg.empty()) {
        int rc = create_internal_pac(m_int_cfg.c_str(), &intMade);
        if (rc != 0) {
            QSLOG(PCM_EVENT, kQSLogError, "Failed to create an internal PAC file: %d", rc);
            // The external string built earlier would otherwise leak on this early return.
            free(extMade);
            return false;
        }
        QSLOG(PCM_EVENT, kQSLogInfo, "Created an internal PAC file");
        intPac = intMade;
    } else {
        int rc = create_internal_pac(nullptr, &intMade);
        if (rc != 0) {
            QSLOG(PCM_EVENT, kQSLogError, "Failed to create dummy internal PAC string: %d", rc);
            free(extMade);
            return false;
        }
        m_int_dummy_created = true;
        QSLOG(PCM_EVENT, kQSLogInfo, "Created an dummy internal PAC string");
        intPac = intMade;
    }

    const char* oxaProxy = getOxaProxy() ? getOxaProxy() : "DIRECT";
    const char* host = oxa_hostname ? oxa_hostname : "";
    const char* addr = oxa_ip_str ? oxa_ip_str : "";
    char* merged = nullptr;
    int mergedLen = 0;
    int rc = create_zr_pac(extPac ? extPac : "", int(strlen(extPac ? extPac : "")), intPac ? intPac : "",
                           int(strlen(intPac ? intPac : "")), oxaProxy, int(strlen(oxaProxy)), host,
                           int(strlen(host)), addr, int(strlen(addr)), routes, exclude_routes, &merged, &mergedLen);
    // Both generated strings are freed whether or not the merge succeeded; extPac and intPac may
    // point into them, so they are not used past here.
    free(extMade);
    free(intMade);
    if (rc != 0) {
        QSLOG(PCM_EVENT, kQSLogError, "Failed to create the merged PAC file: %d", rc);
        return false;
    }
    // The new merge replaces the previous one only on success; a failed merge keeps the earlier
    // script.
    free(m_final_pac);
    m_final_pac = merged;
    // A negative length from the merge is stored as 0.
    m_final_pac_len = mergedLen > 0 ? uint32_t(mergedLen) : 0;
    QSLOG(PCM_EVENT, kQSLogInfo, "Created the merged PAC file");
    // Both calls return true on this platform, so the result depends on the merge alone.
    return savePACtoDisk() && changeSystemProxySettings();
}
