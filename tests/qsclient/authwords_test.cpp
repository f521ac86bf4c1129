// The gateway's error words in the redirect after the credentials, each
// answered by the test gateway, and the codes the sign-in ends with.
// TIMEOUT: 480
#include <gtest/gtest.h>

#include "tests/qsclient/ScenarioTable.h"

using namespace gwpeer;

namespace {

TEST(AuthWords, EveryWordEndsTheSignIn) {
    // Words with a road of their own go on along it; the bare redirect of the
    // test gateway carries no identifier, so those roads end with 4 (missing
    // marker) or, for the password expiry, with no session cookie (104).
    const struct {
        const char* word;
        int code;
    } words[] = {
        {"failed", 104},
        {"preauth", 4},
        {"select-role", 4},
        {"not-allowed", 107},
        {"admins-only", 107},
        {"ip-denied", 108},
        {"ua-denied", 109},
        {"no-auth", 110},
        {"move-on", 111},
        {"ip-blocked", 112},
        {"ssl-v3", 114},
        {"ssl-weak", 115},
        {"admin-recovery", 116},
        {"short-passwd", 117},
        {"changed-password", 118},
        {"account-locked-out", 119},
        {"account-expired", 120},
        {"no-access", 121},
        {"max-sessions", 122},
        {"cert-required", 123},
        {"denied-checkhostname", 124},
        {"no-roles", 125},
        {"too-many", 126},
        {"new-pin", 128},
        {"next-token", 129},
        {"installfail", 130},
        {"user-confirm", 4},
        {"wrong-cert", 134},
        {"revoked-cert", 135},
        {"passwordExpiration", 104},
        {"more-cred", 4},
        {"no-such-word", 5},
    };
    std::vector<Row> rows;
    for (const auto& w : words) {
        std::string word = w.word;
        rows.push_back({word, "login_error", {"login.error_word=" + word}, "", "alice", "secret", "Users", w.code, 0,
                        false, {"POST =" LOGIN_PATH}, {"GET /quve/"}, ""});
    }
    RunTable(rows, 16);
}

}  // namespace
