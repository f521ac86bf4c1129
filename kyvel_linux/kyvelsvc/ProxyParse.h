// The proxy the desktop would use for a URL: asked of libproxy (loaded at run
// time) in a child with the real user's ids and environment, with missing
// credentials read from the desktop's GNOME 2 settings.
#pragma once

#include <map>
#include <string>
#include <vector>

// The caller's environment for the lookup child (a set-user-id program
// saves it before clearing its own).
extern char** g_saved_environ;

class proxyParse {
public:
    // A libproxy to try; authSupport: its answer carries credentials.
    struct Library {
        const char* path;
        bool authSupport;
    };

    proxyParse();
    ~proxyParse();
    proxyParse(const proxyParse&) = delete;
    proxyParse& operator=(const proxyParse&) = delete;

    // Fills the fields for url; any failure leaves them empty (no proxy).
    void retriveSytemProxy(const char* url);

    int parseProxyDetails();
    int retrieveAuthInfo();
    int readConfigGnome2(const char* command, const char* arguments);
    void parseGnome2(const char* line);
    void getGnome2KeyValues();
    // Splits text at the first delim: -1 when absent (before = text, after untouched).
    static int parseFields(const std::string& text, const char* delim, std::string& before, std::string& after);
    void displayProxy();

    const char* getUserName() const { return username.c_str(); }
    const char* getPassword() const { return password.c_str(); }
    const char* getProtocol() const { return protocol.c_str(); }
    const char* getProxy() const { return proxy.c_str(); }
    const char* getProxyUrl() const { return proxyUrl.c_str(); }
    int getPort() const;
    bool authSupport() const { return AuthSupport; }

    // The libraries tried in order and the settings program (tests point them
    // elsewhere; set only from code). Null restores the built-in ones.
    static void setLibraries(const std::vector<Library>* libs);
    static void setGconfTool(const char* path);
    // The longest the lookup child may take.
    static const int kLookupSeconds = 10;

    // %XX decoding; false on a bad escape or a decoded NUL, CR or LF.
    static bool percentDecode(const std::string& in, std::string& out);
    static std::string percentEncode(const std::string& in);

private:
    // In the child: the lookup and the parse, answered on one line.
    void lookupInChild(const char* url, int fd);
    bool takeAnswer(const std::string& line);
    void clear();

    std::string username;
    std::string password;
    std::string protocol;
    std::string proxy;
    std::string port;
    std::string proxyUrl;
    bool AuthSupport;
    std::map<std::string, std::string> m_data;
};
