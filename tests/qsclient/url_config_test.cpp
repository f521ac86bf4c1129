// URL splitting and the configuration store that keeps nothing.
#include <gtest/gtest.h>

#include <string.h>

#include "xplatform/qsclient/QSClientConfig.h"
#include "xplatform/qsclient/QSInet.h"
#include "xplatform/qsclient/QSUrl.h"

namespace {

struct UrlCase {
    const char* text;
    int scheme;
    const char* host;
    int port;
    const char* path;
    const char* file;
};

TEST(QSUrl, SplitsEveryForm) {
    const UrlCase cases[] = {
        {"/quve-na/welcome.cgi?p=x", kSchemeHttps, "", 443, "/quve-na/welcome.cgi?p=x", "welcome.cgi?p=x"},
        {"https://gw.example.test/quve/", kSchemeHttps, "gw.example.test", 443, "/quve/", ""},
        {"HTTP://gw:81", kSchemeHttp, "gw", 81, "/", "gw:81"},
        {"http://gw", kSchemeHttp, "gw", 80, "/", "gw"},
        {"ftp://gw/x", kSchemeHttps, "gw", 443, "/x", "x"},
        {"https://[fe80::1]:8443/a/b", kSchemeHttps, "fe80::1", 8443, "/a/b", "b"},
        {"http://[fe80::1]/", kSchemeHttp, "fe80::1", 80, "/", ""},
        {"https://[fe80::1/x", kSchemeHttps, "[fe80::1", 443, "/x", "x"},
        {"https://[::1]:", kSchemeHttps, "::1", 443, "/", "[::1]:"},
        {"https://gw:/p", kSchemeHttps, "gw:", 443, "/p", "p"},
        {"https://gw:0/p", kSchemeHttps, "gw", 443, "/p", "p"},
        {"https://gw:12ab/p", kSchemeHttps, "gw", 12, "/p", "p"},
        {"gw.example.test", kSchemeHttps, "gw.example.test", 443, "/", ""},
        {"", kSchemeHttps, "", 443, "/", ""},
    };
    for (const UrlCase& c : cases) {
        QSUrl u(c.text);
        EXPECT_EQ(u.getScheme(), c.scheme) << c.text;
        EXPECT_STREQ(u.getHost(), c.host) << c.text;
        EXPECT_EQ(u.getPort(), c.port) << c.text;
        EXPECT_STREQ(u.getPath(), c.path) << c.text;
        EXPECT_STREQ(u.getFile(), c.file) << c.text;
        // Whatever the parse finds, getUrl must hand back the input text unchanged.
        EXPECT_STREQ(u.getUrl(), c.text);
        // empty() is true only for the zero-length text in the last row.
        EXPECT_EQ(u.empty(), c.text[0] == 0);
    }
}

TEST(QSUrl, ReassignmentParsesAnew) {
    QSUrl u("https://gw:8443/x");
    EXPECT_EQ(u.getPort(), 8443);
    // Assigning a new string parses every field again, so the port drops from 8443 to the http
    // default, 80.
    u = "http://other/y";
    EXPECT_EQ(u.getPort(), 80);
    EXPECT_STREQ(u.getHost(), "other");
    // A null assignment acts like empty text: empty() becomes true and the path goes back to "/".
    u = static_cast<const char*>(nullptr);
    EXPECT_TRUE(u.empty());
    EXPECT_STREQ(u.getPath(), "/");
    // A default-constructed URL reports the HTTPS default port and an empty host.
    QSUrl empty;
    EXPECT_EQ(empty.getPort(), 443);
    EXPECT_STREQ(empty.getHost(), "");
    // A long digit run must not overflow into undefined behaviour.
    QSUrl big("https://gw:99999999999999999999999/p");
    EXPECT_STREQ(big.getHost(), "gw");
}

// A port above 65535 is refused, never wrapped or replaced by the default.
TEST(QSUrl, PortsOutOfRangeAreRefused) {
    struct {
        const char* text;
        bool valid;
        int port;
    } cases[] = {
        {"https://gw:65535/p", true, 65535},
        {"https://gw:65536/p", false, 0},
        {"http://gw:65616/p", false, 0},  // 65616 & 0xffff = 80
        {"https://[::1]:70000/p", false, 0},
        {"https://gw:99999999999999999999999/p", false, 0},
        {"https://gw:00443/p", true, 443},
    };
    for (const auto& c : cases) {
        QSUrl u(c.text);
        EXPECT_EQ(c.valid, u.portValid()) << c.text;
        EXPECT_EQ(c.port, u.getPort()) << c.text;
        // Every row with an invalid port must also be refused by QSInet::open with
        // QSINET_E_ARGUMENT, and the object must stay unopened.
        if (!c.valid) {
            // Refused before any name is looked up or connection made.
            QSInet inet("test", false);
            EXPECT_EQ(QSINET_E_ARGUMENT, inet.open(u, 0, 0, 5)) << c.text;
            EXPECT_FALSE(inet.isOpen());
        }
    }
    // Assigning a new URL clears an earlier refusal, and the port goes back to the scheme default.
    QSUrl u("https://gw:70000/p");
    u = "https://gw/p";
    EXPECT_TRUE(u.portValid());
    EXPECT_EQ(443, u.getPort());
}

// The store returns 0 from each setter and getter but writes into no output. Each preset int,
// uint32, buffer, size and string keeps its value. A null product reads back as "", the type is
// kept as given, and setFile(nullptr) leaves the file name empty.
TEST(QSClientConfig, KeepsNothingAndTouchesNothing) {
    QSClientConfig cfg(nullptr, 3);
    EXPECT_STREQ(cfg.getProduct(), "");
    EXPECT_EQ(cfg.getType(), 3);
    EXPECT_STREQ(cfg.getInstallPath(), "");
    EXPECT_EQ(cfg.setValue("s", "n", 42), 0);
    EXPECT_EQ(cfg.setValue("s", "t", "text"), 0);
    int i = 7;
    uint32_t u = 9;
    char buf[8] = "keep";
    int size = 8;
    QSStr s("old");
    EXPECT_EQ(cfg.getValue("s", "n", &i), 0);
    EXPECT_EQ(cfg.getValue("s", "n", &u), 0);
    EXPECT_EQ(cfg.getValue("s", "t", buf, &size), 0);
    EXPECT_EQ(cfg.getValue("s", "t", s), 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(u, 9u);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(size, 8);
    EXPECT_STREQ(s.c_str(), "old");
    QSClientConfig f("kyvel.conf");
    EXPECT_STREQ(f.getFile(), "kyvel.conf");
    EXPECT_EQ(f.setFile(nullptr), 0);
    EXPECT_STREQ(f.getFile(), "");
}

}  // namespace
