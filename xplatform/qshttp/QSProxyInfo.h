// The web proxy that a connection goes through, with its credentials.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

class QSProxyInfo {
public:
    QSProxyInfo();
    // The address is copied when its length is 1 to 128, else zeroed.
    QSProxyInfo(const struct sockaddr* addr, socklen_t len, const char* user, const char* password,
                const char* domain);
    // IPv4 address and port in host byte order.
    QSProxyInfo(uint32_t ipv4, uint16_t port, const char* user, const char* password, const char* domain);
    ~QSProxyInfo();
    QSProxyInfo(const QSProxyInfo&) = delete;
    QSProxyInfo& operator=(const QSProxyInfo&) = delete;

    // A proxy is in use when its address is IPv4 other than 0.0.0.0 or IPv6 other than ::.
    bool in_use() const;

    // Null for a missing or empty text.
    const char* get_username() const;
    const char* get_password() const;
    const char* get_domain() const;

    // "domain\user" is split into domain and user name; 0, or 1 when memory ran out.
    int set_credentials(const char* user, const char* password, const char* domain);

    struct sockaddr_storage m_proxyAddr;
    char* m_username;
    char* m_password;
    char* m_domain;
};
