// The proxy settings that meet in a tunnel: the desktop's (from CONNECT) and
// the gateway's (from its configuration). Decides which proxy leads to the
// gateway and builds the merged proxy auto-config script, kept in memory.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "xplatform/qsxp/QSList.h"
#include "xplatform/qsxp/QSStr.h"

class IpsecSession;

class ProxyConfigManager {
public:
    ProxyConfigManager();
    ~ProxyConfigManager();
    ProxyConfigManager(const ProxyConfigManager&) = delete;
    ProxyConfigManager& operator=(const ProxyConfigManager&) = delete;

    void clear();
    void restoreProxySettings() { clear(); }

    void setExternalConfig(const char* proxy_cfg, bool is_static, const char* exceptions);
    void setInternalConfig(const char* proxy_cfg, bool is_static);
    void setOxaProxy(const char* proxy_cfg);
    const char* getOxaProxy() const;

    void determineOxaProxy(const char* oxa_hostname);
    bool getProxyIP(const char* proxyHost, sockaddr* proxyAddr, int proxyAddrLen);
    bool getOxaProxyAddr(sockaddr* proxyAddr, int proxyAddrLen);

    // Route lists hold 8-byte values: destination then mask, network order.
    bool applyProxyForOXA(const char* oxa_hostname, const char* oxa_ip_str, QSList* routes,
                          QSList* exclude_routes, QSList* local_rts);
    char* getMergedPAC() { return m_final_pac; }
    uint32_t getMergedPACLen() const { return m_final_pac_len; }

    static void clearProxyExceptions(QSList& list);

    // Nothing to do on this platform: the merged script stays in memory.
    bool savePACtoDisk() { return true; }
    void deletePACfromDisk() {}
    bool changeSystemProxySettings() { return true; }
    bool preserveClientProxyConfig() { return true; }
    void setSession(IpsecSession* session) { m_session = session; }

    // Read-only views of the state.
    const QSStr& extConfig() const { return m_ext_cfg; }
    const QSStr& intConfig() const { return m_int_cfg; }
    bool extIsStatic() const { return m_ext_is_static; }
    bool intIsStatic() const { return m_int_is_static; }
    bool extDummyCreated() const { return m_ext_dummy_created; }
    bool intDummyCreated() const { return m_int_dummy_created; }
    bool extBypassLocal() const { return m_ext_bypass_local; }
    const QSList& extExceptions() const { return m_ext_exceptions; }

private:
    QSStr m_ext_cfg;
    QSStr m_int_cfg;
    QSStr m_oxa_cfg;
    bool m_ext_is_static;
    bool m_ext_dummy_created;
    bool m_ext_bypass_local;
    bool m_int_is_static;
    bool m_int_dummy_created;
    QSList m_ext_exceptions;
    sockaddr_storage m_oxa_proxy_addr;
    char* m_final_pac;
    uint32_t m_final_pac_len;
    IpsecSession* m_session;
};
