// Set-Cookie attributes from the test gateway: "path", "expires" and "secure"
// count only as attributes of their own, never as text inside a value or
// inside another attribute.
// TIMEOUT: 120
#include <gtest/gtest.h>

#include "tests/qsclient/GatewayPeer.h"
#include "xplatform/qsclient/QSInet.h"

using namespace gwpeer;

namespace {

TEST(SetCookie, AttributesAreMatchedAsAttributesOnly) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    const struct {
        const char* header;
        const char* name;
        const char* value;
        const char* stored;  // the cookie with its attributes as the jar gives it back
    } cases[] = {
        {"V1=path=/evil; Path=/x", "V1", "path=/evil", "V1=path=/evil; path=/x"},
        {"V2=expires=never; path=/", "V2", "expires=never", "V2=expires=never; path=/"},
        {"V3=1; Xpath=/q; path=/p", "V3", "1", "V3=1; path=/p"},
        {"V4=1; secured=no; path=/", "V4", "1", "V4=1; path=/"},
        {"V5=1;SECURE;path=/s", "V5", "1", "V5=1; path=/s; secure"},
        {"V6=secure; path=/", "V6", "secure", "V6=secure; path=/"},
        {"V7=1; Max-Expires=x; expires=Wed, 01 Jan 2031 00:00:00 GMT", "V7", "1",
         "V7=1; path=; expires=Wed, 01 Jan 2031 00:00:00 GMT"},
    };
    std::string raw = "HTTP/1.1 200 OK\\r\\n";
    for (const auto& c : cases) raw += std::string("Set-Cookie: ") + c.header + "\\r\\n";
    raw += "Content-Length: 2\\r\\n\\r\\nok";
    Gateway gw;
    ASSERT_TRUE(gw.Start("basic", {"faults=[{\"path\": \"/c\", \"action\": \"raw\", \"raw\": \"" + raw + "\"}]"}));
    ASSERT_TRUE(gw.Ready()) << gw.errors();

    QSInet inet("ua/1", false);
    inet.setTrustFile(GatewayPki::Get().ca().c_str());
    ASSERT_EQ(0, inet.open("127.0.0.1", gw.port(), kSchemeHttps, nullptr, 0, 0, 30));
    ASSERT_EQ(0, inet.httpSendRequest("GET", "/c", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0));
    QSStr body;
    ASSERT_EQ(0, inet.httpRecvResponse(body));
    QSStr all;
    ASSERT_EQ(0, inet.httpGetCookie(nullptr, nullptr, all, true));
    const std::string jar = std::string("; ") + all.c_str() + "; ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        QSStr v;
        ASSERT_EQ(0, inet.httpGetCookie(c.name, nullptr, v, false));
        EXPECT_STREQ(c.value, v.c_str());
        // Whole item: followed by the next cookie's separator or the end.
        const std::string item = std::string("; ") + c.stored + "; ";
        EXPECT_NE(std::string::npos, jar.find(item)) << jar;
        if (!strstr(c.stored, "; secure")) {
            EXPECT_EQ(std::string::npos, jar.find(item + "secure; ")) << jar;
        }
    }
}

}  // namespace
