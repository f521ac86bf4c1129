// Sign-ins along the roads that carry secrets, with every log line written:
// no password, cookie value, token, PIN or sign-in identifier may appear in
// the log.
// TIMEOUT: 300
#include <gtest/gtest.h>

#include <set>

#include "tests/qsclient/ScenarioTable.h"

using namespace gwpeer;

namespace {

// Values of a form or query text ("a=1&b=2") for the given names.
void FormValues(const std::string& text, const std::set<std::string>& names, std::set<std::string>& out) {
    // Splits on '&', '?' and '\n', so the path before a query and the body after the newline each
    // become separate items. Only listed names with a non-empty value are collected. The loop runs
    // while pos <= size, so a trailing empty item is visited and skipped. For example,
    // "/p?id=7&x=&stateId=9" with all three names listed adds only "7" and "9".
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find_first_of("&?\n", pos);
        if (amp == std::string::npos) amp = text.size();
        std::string item = text.substr(pos, amp - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos && names.count(item.substr(0, eq)) && eq + 1 < item.size())
            out.insert(item.substr(eq + 1));
        pos = amp + 1;
    }
}

TEST(LogSecrets, NoSecretInAnyLine) {
    // The capture is cleared first, so only this test's log lines are searched.
    testpeers::LogCapture::Get().Clear();
    ASSERT_TRUE(GatewayPki::Get().ok());
    const char* const password = "Pw-9f3kQ";
    struct Case {
        const char* scenario;
        const char* hooks;
        int expect;
    } cases[] = {
        {"basic", "", 0},
        {"postauth", "post=ok", 0},
        {"remediate", "", 0},
        {"more_cred", "", 0},
        {"confirm_max", "", 0},
        {"select_role", "role=Contractors", 0},
        {"next_token", "token=Tk-42x42", 0},
        {"new_pin", "pins=Pn-7731q", 138},
        {"login_error", "", QSAUTH_E_CREDENTIALS},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> specs;
    // Every gateway is told to accept the token Tk-42x42, the same value the next_token hook
    // supplies.
    for (const Case& c : cases) specs.push_back({c.scenario, {"token.accept=Tk-42x42"}});
    auto gws = StartAll(specs);
    std::set<std::string> secrets = {password, "Tk-42x42", "Pn-7731q"};
    for (size_t i = 0; i < gws.size(); i++) {
        SCOPED_TRACE(cases[i].scenario);
        ASSERT_TRUE(gws[i]->Ready()) << gws[i]->errors();
        TestClient client(gws[i]->url(), cases[i].hooks);
        EXPECT_EQ(cases[i].expect, client.authenticate("alice", password, "Users", nullptr, false));
        // Every identifier the gateway handed out, and every cookie value.
        for (const Json& r : gws[i]->Records()) {
            FormValues(r["target"].str() + "\n" + r["body"].str(),
                       {"id", "stateId", "postauth", "xsauth", "signin", "key", "FormDataStr", "postfixSID"}, secrets);
            for (const auto& kv : r["cookies"].o)
                if (kv.second.str().size() >= 6) secrets.insert(kv.second.str());
            if (r["notes"].has("pending")) secrets.insert(r["notes"]["pending"].str());
        }
        EXPECT_EQ("", CheckAbsent(gws[i]->Flat(), {"GET *****"}));
    }
    std::string text = testpeers::LogCapture::Get().Text();
    // The log must show the sign-in POST and at least one "****" mask, so the search below does
    // run over real traffic.
    ASSERT_NE(std::string::npos, text.find("--> POST")) << "the log holds the sign-in";
    EXPECT_NE(std::string::npos, text.find("****"));
    // More than twelve secrets must have been gathered before their absence from the log means
    // anything.
    EXPECT_GT(secrets.size(), 12u);
    for (const std::string& s : secrets) EXPECT_EQ(std::string::npos, text.find(s)) << "secret in the log: " << s;
}

}  // namespace
