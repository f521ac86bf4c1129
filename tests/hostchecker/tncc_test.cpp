// The TNC client's pieces: the POST body, the reply's fields, the binding
// names, verdict words and the status outside a handshake.
// TIMEOUT: 60
#include <gtest/gtest.h>

#include "kyvel_linux/Tnc/HostCheckerLinuxTNCC.h"
#include "kyvel_linux/Tnc/TncAvpParser.h"
#include "tests/hostchecker/HcTestUtil.h"
#include "xplatform/qsxp/QSUtilBase64.h"

using namespace hctest;

namespace {

TEST(Tncc, StatusStartsNotStartedAndFailedHandshakeNeverPasses) {
    HostCheckerLinuxTNCC& hc = HostCheckerLinuxTNCC::getInstance();
    // The singleton is expected to be untouched at this point, so this test relies on no earlier
    // test in the process having changed its status.
    EXPECT_EQ(eComplianceCheckNotStarted, hc.getHCStatus());
    // A verdict word outside a handshake is recorded; other text is not posted anywhere.
    unsigned char passed[] = "HC_PASSED";
    // Connection 0 with exactly the 9 bytes "HC_PASSED" and this message type is accepted with 0
    // and recorded as the status.
    EXPECT_EQ(0u, TNC_TNCC_SendMessage(0, 0, passed, 9, 0x00058316));
    EXPECT_EQ(eCompliancePassed, hc.getHCStatus());
    // A length of 8 makes the text read "HC_PASSE", so the call returns 9 and the earlier passed
    // status stays.
    EXPECT_EQ(9u, TNC_TNCC_SendMessage(0, 0, passed, 8, 0x00058316));  // "HC_PASSE": not a verdict
    // The same verdict on connection 1 is refused with 9.
    EXPECT_EQ(9u, TNC_TNCC_SendMessage(1, 0, passed, 9, 0x00058316));
    // Without a binding the handshake fails and does not report the earlier verdict.
    hc.startHostChecks();
    // Starting checks with no binding ends in failed instead of keeping the passed verdict
    // recorded above.
    EXPECT_EQ(eComplianceFailed, hc.getHCStatus());
    // Outside a handshake, a retry request and a report of message types both return 9, whatever
    // the count.
    EXPECT_EQ(9u, TNC_TNCC_RequestHandshakeRetry(0, 0, 0));
    TNC_MessageType t = 0x00058316;
    EXPECT_EQ(9u, TNC_TNCC_ReportMessageTypes(0, &t, 0));
    EXPECT_EQ(9u, TNC_TNCC_ReportMessageTypes(2, &t, 1));
}

TEST(Tncc, BindFunctionNames) {
    const struct {
        const char* name;
        void* fn;
    } names[] = {
        {"TNC_TNCC_BindFunction", reinterpret_cast<void*>(&TNC_TNCC_BindFunction)},
        {"TNC_TNCC_ReportMessageTypes", reinterpret_cast<void*>(&TNC_TNCC_ReportMessageTypes)},
        {"TNC_TNCC_RequestHandshakeRetry", reinterpret_cast<void*>(&TNC_TNCC_RequestHandshakeRetry)},
        {"TNC_TNCC_SendMessage", reinterpret_cast<void*>(&TNC_TNCC_SendMessage)},
    };
    for (const auto& n : names) {
        // The out pointer starts as the non-null value 1, so the check below proves the lookup
        // overwrote it.
        void* fn = reinterpret_cast<void*>(1);
        EXPECT_EQ(0u, TNC_TNCC_BindFunction(7, const_cast<char*>(n.name), &fn)) << n.name;
        EXPECT_EQ(n.fn, fn) << n.name;
    }
    // A trailing space, lower case, an empty name or an IMC-side name all fail, so the match is
    // exact and case-sensitive.
    for (const char* name : {"TNC_TNCC_SendMessage ", "tnc_tncc_sendmessage", "", "TNC_IMC_Initialize"}) {
        void* fn = reinterpret_cast<void*>(1);
        EXPECT_EQ(9u, TNC_TNCC_BindFunction(0, const_cast<char*>(name), &fn)) << name;
        // A failed lookup also sets the out pointer to null instead of leaving the old value.
        EXPECT_EQ(nullptr, fn) << name;
    }
}

TEST(Tncc, PostBody) {
    std::string body;
    // These bytes make the encoding use both '+' and '/' and need "==" padding: four bytes give
    // "+/8AYQ==".
    const unsigned char data[] = {0xfb, 0xff, 0x00, 'a'};
    ASSERT_TRUE(HostCheckerLinuxTNCC::packageTncData(data, 4, true, 0, body));
    // The timestamp is 0, and "firsttime=1;" is added only when the flag is true.
    EXPECT_EQ("connId=0;timestamp=0;msg=+/8AYQ==;firsttime=1;", body);
    // Three bytes encode to four characters with no padding, and the largest 32-bit id is printed
    // unsigned; body is replaced rather than appended to.
    ASSERT_TRUE(HostCheckerLinuxTNCC::packageTncData(data, 3, false, 4294967295u, body));
    EXPECT_EQ("connId=4294967295;timestamp=0;msg=+/8A;", body);
}

TEST(Tncc, ReplyFields) {
    // A payload of one collector message, base64 with and without line breaks.
    Bytes msg = plain(avp(3300, 0xC0, 1411, imcMsg("policy")));
    // Twice the input size plus 4 leaves room for base64's 4-for-3 growth and the terminator.
    std::string b64(msg.size() * 2 + 4, '\0');
    ASSERT_EQ(0, QSUtilEncode64(msg.data(), int(msg.size()), &b64[0], int(b64.size())));
    b64.resize(strlen(b64.c_str()));
    // The line breaks at offsets 10 and 17 check that the decoder skips newlines inside the
    // message.
    std::string wrapped = b64.substr(0, 10) + "\n" + b64.substr(10, 7) + "\n" + b64.substr(17);
    // Dropping the last character leaves a length that is not a multiple of 4.
    std::string odd = b64.substr(0, b64.size() - 1), bad = b64;
    bad[5] = '*';
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        bool haveId;
        uint32_t id;
    } cases[] = {
        {"plain", "connId=12\n\nmsg=" + b64 + "\n\n", true, true, 12},
        {"wrapped, other text around", "x=1\n\nconnId=13\n\nnote\n\nmsg=" + wrapped + "\n\ntrailer", true, true, 13},
        {"no connId", "msg=" + b64 + "\n\n", false, false, 0},
        {"empty connId kept", "connId=\n\nmsg=" + b64 + "\n\n", true, false, 0},
        {"connId without its blank line", "connId=14 msg=" + b64 + "\n\n", true, true, 14},
        {"msg without its blank line", "connId=15\n\nmsg=" + b64, false, true, 15},
        {"no msg", "connId=16\n\n", false, true, 16},
        {"empty msg", "connId=17\n\nmsg=\n\n", false, true, 17},
        {"odd base64", "connId=18\n\nmsg=" + odd + "\n\n", false, true, 18},
        {"bad base64 character", "connId=19\n\nmsg=" + bad + "\n\n", false, true, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool have = false;
        TNC_ConnectionID id = 0;
        TncMessageBuffer payload;
        // The result depends only on the message decoding, while the id is reported through have
        // on its own, as the failing cases with an id show.
        EXPECT_EQ(c.ok, HostCheckerLinuxTNCC::parseReply(c.reply, have, id, payload));
        EXPECT_EQ(c.haveId, have);
        if (have) {
            EXPECT_EQ(c.id, id);
        }
        if (c.ok) {
            // The payload is compared only when parsing succeeded.
            EXPECT_EQ(msg, payload);
        }
    }
}

}  // namespace
