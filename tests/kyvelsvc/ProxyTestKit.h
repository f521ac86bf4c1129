// Shared pieces of the desktop-proxy tests: the libproxy stand-in as the one
// library tried, the lookup's environment, and the log's lines.
#pragma once

#include <string>
#include <vector>

#include "kyvel_linux/kyvelsvc/ProxyParse.h"
#include "kyvel_linux/kyvelsvc/SvcProcess.h"
#include "tests/lab/LogCapture.h"
#include "xplatform/qsxp/QSLog.h"

namespace proxytest {

// The environment the lookup child gets (the saved one of the program).
class SavedEnv {
public:
    explicit SavedEnv(const std::vector<std::string>& vars) : m_vars(vars) {
        for (std::string& v : m_vars) m_ptrs.push_back(&v[0]);
        m_ptrs.push_back(nullptr);
        m_old = g_saved_environ;
        g_saved_environ = m_ptrs.data();
    }
    ~SavedEnv() { g_saved_environ = m_old; }

private:
    std::vector<std::string> m_vars;
    std::vector<char*> m_ptrs;
    char** m_old;
};

class Libraries {
public:
    Libraries(const std::string& path, bool authSupport) : m_path(path) {
        m_libs.push_back({m_path.c_str(), authSupport});
        proxyParse::setLibraries(&m_libs);
    }
    ~Libraries() { proxyParse::setLibraries(nullptr); }

private:
    std::string m_path;
    std::vector<proxyParse::Library> m_libs;
};

using LogLines = lab::LogCapture;

struct Found {
    std::string protocol, user, password, host, url;
    int port = 0;
};

inline Found lookup(const std::string& url = "https://gateway.test/") {
    proxyParse pp;
    pp.retriveSytemProxy(url.c_str());
    Found f;
    f.protocol = pp.getProtocol();
    f.user = pp.getUserName();
    f.password = pp.getPassword();
    f.host = pp.getProxy();
    f.url = pp.getProxyUrl();
    f.port = pp.getPort();
    return f;
}

}  // namespace proxytest
