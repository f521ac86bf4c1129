/*
 * Splits a URL text into scheme, host, port, path and last path segment, and keeps the parts in a
 * QSUrlImpl behind QSUrl's pointer. Each constructor and each text assignment stores the text and
 * reruns parse, which overwrites every part. The setters change one part only and leave the stored
 * text as it was, so after a setter getUrl no longer matches the parts.
 */
#include "xplatform/qsclient/QSUrl.h"

#include <ctype.h>
#include <strings.h>

#include <string>

class QSUrlImpl {
public:
    std::string m_url;
    int m_scheme = kSchemeHttps;
    std::string m_host;
    uint16_t m_port = 443;
    bool m_portTooLarge = false;
    std::string m_path = "/";
    std::string m_file;

    void parse();
};

namespace {

// The port's digits; a number above 65535 sets tooLarge and gives 0.
uint16_t readPort(const std::string& s, size_t from, bool& tooLarge) {
    unsigned long v = 0;
    // Reading stops at the first non-digit, so "8080abc" gives 8080. The check after each digit
    // keeps v small: "70000" passes 65535 at its fifth digit and returns at once.
    for (size_t i = from; i < s.size() && isdigit((unsigned char)s[i]); i++) {
        v = v * 10 + unsigned(s[i] - '0');
        if (v > 65535) {
            tooLarge = true;
            return 0;
        }
    }
    return uint16_t(v);
}

}  // namespace

void QSUrlImpl::parse() {
    const std::string& u = m_url;
    // The port starts at 0 so that the end of parse can tell "no port given" apart from a port
    // that was read.
    m_port = 0;
    m_portTooLarge = false;
    m_file.clear();

    size_t sep = u.find("://");
    std::string scheme;
    size_t hostStart = 0;
    if (sep != std::string::npos) {
        scheme = u.substr(0, sep);
        hostStart = sep + 3;
    }
    // The host runs from after "://" up to the next slash. With no slash, the whole rest is the
    // host and the path is "/".
    size_t slash = u.find('/', hostStart);
    m_host = u.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    m_path = slash == std::string::npos ? "/" : u.substr(slash);
    size_t last = u.rfind('/');
    if (last != std::string::npos) m_file = u.substr(last + 1);
    // Only "http", in any letter case, selects plain HTTP. Any other scheme, or none at all,
    // counts as HTTPS.
    m_scheme = strcasecmp(scheme.c_str(), "http") == 0 ? kSchemeHttp : kSchemeHttps;

    // For a bracketed host, "[::1]:8080" gives rest ":8080", port 8080 and host "::1". Without a
    // closing bracket, the host keeps its brackets.
    if (!m_host.empty() && m_host[0] == '[') {
        size_t close = m_host.rfind(']');
        if (close != std::string::npos) {
            std::string rest = m_host.substr(close + 1);
            size_t colon = rest.find(':');
            if (colon != std::string::npos && colon + 1 < rest.size()) m_port = readPort(rest, colon + 1, m_portTooLarge);
            m_host = m_host.substr(1, close - 1);
        }
    } else {
        size_t colon = m_host.find(':');
        // A trailing colon with no digits after it stays in the host, and the port then falls back
        // to the default.
        if (colon != std::string::npos && colon + 1 < m_host.size()) {
            m_port = readPort(m_host, colon + 1, m_portTooLarge);
            m_host = m_host.substr(0, colon);
        }
    }
    // A port out of range is kept as 0, never replaced by the default.
    if (m_port == 0 && !m_portTooLarge) m_port = m_scheme == kSchemeHttp ? 80 : 443;
}

// An empty URL parses to host "", path "/", HTTPS and port 443.
QSUrl::QSUrl() : m_impl(new QSUrlImpl) { m_impl->parse(); }

QSUrl::QSUrl(const char* text) : m_impl(new QSUrlImpl) {
    if (text) m_impl->m_url = text;
    m_impl->parse();
}

QSUrl::QSUrl(const QSUrl& other) : m_impl(new QSUrlImpl(*other.m_impl)) {}

QSUrl& QSUrl::operator=(const QSUrl& other) {
    if (this != &other) *m_impl = *other.m_impl;
    return *this;
}

QSUrl::~QSUrl() { delete m_impl; }

QSUrl& QSUrl::operator=(const char* text) {
    m_impl->m_url = text ? text : "";
    m_impl->parse();
    return *this;
}

const char* QSUrl::getUrl() const { return m_impl->m_url.c_str(); }
bool QSUrl::empty() const { return m_impl->m_url.empty(); }
int QSUrl::getScheme() const { return m_impl->m_scheme; }
void QSUrl::setScheme(int scheme) { m_impl->m_scheme = scheme; }
const char* QSUrl::getHost() const { return m_impl->m_host.c_str(); }
void QSUrl::setHost(const char* host) { m_impl->m_host = host ? host : ""; }
uint16_t QSUrl::getPort() const { return m_impl->m_port; }
// Clears the out-of-range mark, so portValid holds again.
void QSUrl::setPort(uint16_t port) {
    m_impl->m_port = port;
    m_impl->m_portTooLarge = false;
}
bool QSUrl::portValid() const { return !m_impl->m_portTooLarge; }
const char* QSUrl::getPath() const { return m_impl->m_path.c_str(); }
void QSUrl::setPath(const char* path) { m_impl->m_path = path ? path : ""; }
const char* QSUrl::getFile() const { return m_impl->m_file.c_str(); }
void QSUrl::setFile(const char* file) { m_impl->m_file = file ? file : ""; }
