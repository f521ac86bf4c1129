// One row of a sign-in scenario table: the gateway's behaviour, the hook
// answers, and what the sign-in must end with and send.
#pragma once

#include "tests/qsclient/GatewayPeer.h"

namespace gwpeer {

#define LOGIN_PATH "/quve-na/auth/url_default/login.cgi"
#define WELCOME_PATH "/quve-na/auth/url_default/welcome.cgi"

struct Row {
    std::string name;
    std::string scenario;
    std::vector<std::string> sets;  // --set overrides of the scenario
    std::string hooks;              // TestClient answers
    const char* user;
    const char* password;
    const char* realm;
    int expect;   // result of authenticate
    int state;    // sign-in state afterwards
    bool qsid;    // the cookie string holds a session cookie afterwards
    std::vector<std::string> sent;    // requests, in this order
    std::vector<std::string> absent;  // requests never sent
    const char* calls;                // hook calls exactly, a '*' at the end: a prefix; null: not checked
};

inline void CheckRow(const Row& row, Gateway& gw) {
    SCOPED_TRACE("row " + row.name + " (scenario " + row.scenario + ")");
    ASSERT_TRUE(gw.Ready()) << gw.errors();
    TestClient client(gw.url(), row.hooks);
    int r = client.authenticate(row.user, row.password, row.realm, nullptr, false);
    EXPECT_EQ(row.expect, r) << QSClient::getErrorString(r);
    EXPECT_EQ(row.state, client.getAuthState());
    std::string qsid = CookieValue(client.getCookies(), "QSID");
    EXPECT_EQ(row.qsid, !qsid.empty()) << client.getCookies();
    std::vector<std::string> flat = gw.Flat();
    EXPECT_EQ("", CheckSent(flat, row.sent));
    EXPECT_EQ("", CheckAbsent(flat, row.absent));
    if (row.calls) {
        std::string want = row.calls;
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(0u, client.calls().rfind(want.substr(0, want.size() - 1), 0)) << client.calls();
        else
            EXPECT_EQ(want, client.calls());
    }
    gw.Stop();
}

// Runs the rows, starting the gateways of a batch together.
inline void RunTable(const std::vector<Row>& rows, size_t batch = 12) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    for (size_t first = 0; first < rows.size(); first += batch) {
        size_t last = std::min(rows.size(), first + batch);
        std::vector<std::pair<std::string, std::vector<std::string>>> specs;
        for (size_t i = first; i < last; i++) specs.emplace_back(rows[i].scenario, rows[i].sets);
        std::vector<std::unique_ptr<Gateway>> gws = StartAll(specs);
        for (size_t i = first; i < last; i++) CheckRow(rows[i], *gws[i - first]);
    }
}

}  // namespace gwpeer
