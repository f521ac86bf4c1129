// Lenient URL splitter: every text yields some host, a path and a port.
#pragma once

#include <stdint.h>

enum { kSchemeHttp = 1, kSchemeHttps = 2 };

class QSUrlImpl;

class QSUrl {
public:
    QSUrl();
    explicit QSUrl(const char* text);
    QSUrl(const QSUrl& other);
    QSUrl& operator=(const QSUrl& other);
    ~QSUrl();

    QSUrl& operator=(const char* text);

    const char* getUrl() const;
    const char* str() const { return getUrl(); }
    bool empty() const;
    int getScheme() const;
    void setScheme(int scheme);
    const char* getHost() const;
    void setHost(const char* host);
    uint16_t getPort() const;
    void setPort(uint16_t port);
    // False when the URL names a port above 65535 (getPort() is then 0).
    bool portValid() const;
    const char* getPath() const;
    void setPath(const char* path);
    const char* getFile() const;
    void setFile(const char* file);

private:
    QSUrlImpl* m_impl;
};
