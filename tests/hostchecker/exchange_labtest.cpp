// The host-check exchange against the test gateway: the program (hc_probe by
// default) runs in the lab's client and its PID namespace; the gateway
// records every message and result. The connId chain, verdicts and result
// texts, rounds that see the host change, remediation with its nested
// handshake, and the gateway's faults.
// TIMEOUT: 900
#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/prctl.h>

#include <chrono>

#include "kyvel_linux/HostChecker/HCFileAccess.h"
#include "kyvel_linux/HostChecker/HCLinuxImc.h"
#include "kyvel_linux/HostChecker/ProcessHCRule.h"
#include "kyvel_linux/Tnc/HostCheckerLinuxTNCC.h"
#include "tests/hostchecker/HcExchange.h"

using namespace hctest;
using gwpeer::Json;

namespace {

class Exchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_lab = newHcLab(); }
    static void TearDownTestSuite() {
        delete s_lab;
        s_lab = nullptr;
    }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_TRUE(s_lab != nullptr) << "lab did not come up";
    }
    lab::Lab& l() { return *s_lab; }

    // Every POST well formed, each carrying the id of the reply before it.
    static void expectChain(const LabGateway& gw) {
        std::vector<Json> msgs = gw.Records("hc_message");
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(0, int(msgs[0]["conn_id"].n));
        for (size_t i = 0; i < msgs.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            EXPECT_TRUE(msgs[i]["problems"].a.empty()) << (msgs[i]["problems"].a.empty() ? "" : msgs[i]["problems"].a[0].s);
            EXPECT_EQ("1", msgs[i]["firsttime"].str());
            // A new exchange (a later sign-in step) starts again from 0.
            bool fresh = msgs[i]["conn_id"].n == 0 && !msgs[i]["texts"].a.empty() &&
                         msgs[i]["texts"].a[0].s == "policy request";
            if (i > 0 && !fresh) {
                EXPECT_EQ(msgs[i - 1]["reply_conn_id"].n, msgs[i]["conn_id"].n);
            }
        }
    }
    static std::string policy(const std::string& name, const std::string& provider, const std::string& keys) {
        return "{\"policy\":\"" + name + "\",\"provider\":\"" + provider + "\"," + keys + "}";
    }

    static lab::Lab* s_lab;
};
lab::Lab* Exchange::s_lab = nullptr;

TEST_F(Exchange, ChainVerdictsAndResultText) {
    const std::string ok = policy("A", "file", "\"file\":\"/nonexistent/hc-a\",\"flag\":0");
    const std::string bad = policy("B", "file", "\"file\":\"/nonexistent/hc-b\",\"flag\":1");
    struct Case {
        const char* name;
        std::string rounds;
        int status;
        std::string lastText;
    } cases[] = {
        {"passed", "[[" + ok + "]]", 2, "\npolicy:A\nstatus:OK\n"},
        {"partially passed", "[[" + ok + "," + bad + "]]", 4,
         "\npolicy:A\nstatus:OK\npolicy:B\nstatus:NOTOK\nerror:Required file not found\n"},
        {"failed", "[[" + bad + "]]", 3, "\npolicy:B\nstatus:NOTOK\nerror:Required file not found\n"},
        // The second round's table still holds the first round's policy.
        {"two rounds", "[[" + bad + "],[" + ok + "]]", 4,
         "\npolicy:A\nstatus:OK\npolicy:B\nstatus:NOTOK\nerror:Required file not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l(), "hc_preauth", {"hc.rounds=" + c.rounds})) << gw.errors();
        ProbeResult r = runProbe(l(), gw.url(), true);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_NE("NULL", r.cookie);
        EXPECT_NE(std::string::npos, r.cookie.find("QSPREAUTH=")) << r.cookie;
        expectChain(gw);
        std::vector<Json> msgs = gw.Records("hc_message");
        ASSERT_FALSE(msgs.empty());
        ASSERT_EQ(1u, msgs[0]["texts"].a.size());
        EXPECT_EQ("policy request", msgs[0]["texts"].a[0].s);
        std::vector<Json> results = gw.Records("hc_result");
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(c.lastText, results.back()["text"].str());
        ASSERT_EQ(1u, gw.Records("hc_end").size());
    }
}

TEST_F(Exchange, RoundsSeeTheHostChange) {
    const std::string need = policy("Need", "file", "\"file\":\"/tmp/hc-appears\",\"flag\":1");
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_preauth",
                         {"hc.rounds=[[" + need + "],[" + need + "]]", "hc.hold_at=[1]", "hc.hold_dir=" + gw.dir()}))
        << gw.errors();
    ProbeResult r;
    std::thread probe([&] { r = runProbe(l(), gw.url(), true); });
    // The gateway holds its second policy message until the file exists.
    bool held = gw.WaitFor("hc_hold");
    if (held) {
        EXPECT_EQ(0, l().runInClient([] { return writeFile("/tmp/hc-appears", "now") ? 0 : 1; }));
        EXPECT_TRUE(writeFile(gw.dir() + "/release-1", ""));
    }
    probe.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(2, r.status) << r.out;
    std::vector<Json> results = gw.Records("hc_result");
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ("\npolicy:Need\nstatus:NOTOK\nerror:Required file not found\n", results[0]["text"].str());
    EXPECT_EQ("\npolicy:Need\nstatus:OK\n", results[1]["text"].str());
    expectChain(gw);
}

TEST_F(Exchange, AfterSignInOnlyThePostAuthCheckRuns) {
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_postauth", {gwpeer::kPreset})) << gw.errors();
    ProbeResult r = runProbe(l(), gw.url(), false, gwpeer::SessionCookies());
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(2, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.cookie.find(std::string("QSID=") + gwpeer::kQsid)) << r.cookie;
    expectChain(gw);
    EXPECT_EQ(1u, gw.Records("hc_end").size());
    // Nothing of the sign-in before the check was asked for.
    for (const Json& req : gw.Records("request"))
        EXPECT_EQ("/quve-na/hc/tnchcupdate.cgi", req["path"].str().empty() ? req["target"].str() : req["path"].str());
}

TEST_F(Exchange, NoHostCheckPrintsNull) {
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "preauth_noloadhc")) << gw.errors();
    ProbeResult r = runProbe(l(), gw.url(), true);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("NULL", r.cookie) << r.out;
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(gw.Records("hc_message").empty());
}

TEST_F(Exchange, RemediationAndNestedHandshake) {
    const std::string sleepMd5 = pyDigest("md5", "/bin/sleep");
    // Files to delete (several, one absent, a link whose target stays) and
    // processes to end: two copies of sleep, and a survivor of the same name
    // whose executable has another checksum.
    ASSERT_CLIENT_RC(0, [] {
        mkdir("/tmp/hcrem", 0755);
        mkdir("/tmp/hcrem/other", 0755);
        bool ok = writeFile("/tmp/hcrem/bad1", "1") && writeFile("/tmp/hcrem/bad2", "2") &&
                  writeFile("/tmp/hcrem/keep", "k") && symlink("/tmp/hcrem/keep", "/tmp/hcrem/badlink") == 0 &&
                  copyFile("/bin/sleep", "/tmp/hcrem/hcbadproc") && copyFile("/bin/sleep", "/tmp/hcrem/other/hcbadproc");
        FILE* f = fopen("/tmp/hcrem/other/hcbadproc", "ab");
        ok = ok && f && fputs("other", f) >= 0;
        if (f) fclose(f);
        // Left running when this child ends: the PID namespace's first process adopts them.
        ok = ok && spawn("/tmp/hcrem/hcbadproc") > 0 && spawn("/tmp/hcrem/hcbadproc") > 0 &&
             spawn("/tmp/hcrem/other/hcbadproc") > 0;
        return ok ? 0 : 1;
    });
    const std::string rounds = "[[" + policy("NoBad", "file", "\"file\":\"/tmp/hcrem/bad*\",\"flag\":0") + "," +
                               policy("NoProc", "process", "\"process\":\"hcbadproc\",\"cksum\":\"" + sleepMd5 +
                                                               "\",\"flag\":0") +
                               "]]";
    const std::string remediate = "DELETE=/tmp/hcrem/bad1^/tmp/hcrem/absent^/tmp/hcrem/bad2^/tmp/hcrem/badlink|KILL=hcbadproc," +
                                  upper(sleepMd5);
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_remediate", {"hc.rounds=" + rounds, "hc.remediate=" + remediate})) << gw.errors();
    ProbeResult r = runProbe(l(), gw.url(), true);
    EXPECT_EQ(2, r.status) << r.out;
    expectChain(gw);
    std::vector<Json> msgs = gw.Records("hc_message"), results = gw.Records("hc_result");
    ASSERT_EQ(4u, msgs.size());
    EXPECT_EQ("policy request", msgs[2]["texts"].a.at(0).s);
    EXPECT_EQ("remediate", msgs[1]["answer"].str());
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ("\npolicy:NoBad\nstatus:NOTOK\nerror:Denied file exists\npolicy:NoProc\nstatus:NOTOK\nerror:Found "
              "restricted process\n",
              results[0]["text"].str());
    EXPECT_EQ("\npolicy:NoBad\nstatus:OK\npolicy:NoProc\nstatus:OK\n", results[1]["text"].str());
    ASSERT_EQ(1u, gw.Records("hc_remediate").size());
    EXPECT_CLIENT_RC(0, [&] {
        struct stat st;
        EXPECT_NE(0, lstat("/tmp/hcrem/bad1", &st));
        EXPECT_NE(0, lstat("/tmp/hcrem/bad2", &st));
        EXPECT_NE(0, lstat("/tmp/hcrem/badlink", &st));
        EXPECT_EQ(0, lstat("/tmp/hcrem/keep", &st));
        // Only the survivor is left, and it can still be ended by name.
        int left = 0;
        DIR* d = opendir("/proc");
        while (struct dirent* e = d ? readdir(d) : nullptr) {
            char state = 0;
            if (isdigit(e->d_name[0]) && procName(atoi(e->d_name), &state) == "hcbadproc" && state != 'Z') ++left;
        }
        if (d) closedir(d);
        EXPECT_EQ(1, left);
        EXPECT_TRUE(ProcessHCRule::killProcess("hcbadproc"));
        return 0;
    });
}

// Where a process of the order test writes, on SIGTERM, whether the file
// of the DELETE between the two kills was still there.
const char* g_orderMark = nullptr;
void markOrder(int) {
    const char* word = access("/tmp/hcorder/f", F_OK) == 0 ? "there" : "gone";
    int fd = open(g_orderMark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0 && write(fd, word, strlen(word)) < 0) {
    }
    _exit(0);
}

// The actions of a remediation are carried out in the message's order: a
// process named after a DELETE ends after the file is gone, one named
// before it while the file is there.
TEST_F(Exchange, RemediationKeepsTheMessagesOrder) {
    const std::string bad = policy("B", "file", "\"file\":\"/nonexistent/hc-b\",\"flag\":1");
    ASSERT_CLIENT_RC(0, [] {
        mkdir("/tmp/hcorder", 0755);
        if (!writeFile("/tmp/hcorder/f", "f")) return 1;
        for (const char* name : {"hcorda", "hcordb"}) {
            pid_t pid = fork();
            if (pid == 0) {
                static std::string mark;
                mark = std::string("/tmp/hcorder/") + name + ".mark";
                g_orderMark = mark.c_str();
                signal(SIGTERM, &markOrder);
                prctl(PR_SET_NAME, name);
                for (;;) pause();
            }
            // Left running: the PID namespace's first process adopts it.
            if (!waitForName(pid, name)) return 2;
        }
        return 0;
    });
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_remediate",
                         {"hc.rounds=[[" + bad + "]]", "hc.remediate=KILL=hcorda|DELETE=/tmp/hcorder/f|KILL=hcordb"}))
        << gw.errors();
    ProbeResult r = runProbe(l(), gw.url(), true);
    EXPECT_EQ(3, r.status) << r.out;
    EXPECT_EQ(1u, gw.Records("hc_remediate").size());
    EXPECT_CLIENT_RC(0, [] {
        EXPECT_EQ("there", testfiles::readFile("/tmp/hcorder/hcorda.mark"));
        EXPECT_EQ("gone", testfiles::readFile("/tmp/hcorder/hcordb.mark"));
        EXPECT_FALSE(testfiles::exists("/tmp/hcorder/f"));
        return 0;
    });
}

TEST_F(Exchange, GatewayFaults) {
    const std::string bad = policy("B", "file", "\"file\":\"/nonexistent/hc-b\",\"flag\":1");
    const std::string ok = policy("A", "file", "\"file\":\"/nonexistent/hc-a\",\"flag\":0");
    struct Case {
        const char* fault;
        int at;
        int status;
        std::vector<std::string> sets;
    } cases[] = {
        {"extra_text", 0, 2, {}},
        {"connid_missing", 0, 3, {}},
        {"connid_missing", 1, 3, {}},  // after the verdict: still not passed
        // The id of the first reply stays in use for the second round's answer.
        {"connid_empty", 1, 2, {"hc.rounds=[[" + ok + "],[" + ok + "]]"}},
        {"connid_no_blank", 0, 2, {}},
        {"msg_no_blank", 0, 3, {}},
        {"no_blank", 0, 3, {}},
        {"no_msg", 0, 3, {}},
        {"base64_odd", 0, 3, {}},
        {"base64_bad", 0, 3, {}},
        {"plain19", 0, 2, {}},
        {"plain_big", 0, 3, {}},
        {"bad_zlib", 0, 3, {}},
        {"len_zero", 0, 3, {}},
        {"len_huge", 0, 3, {}},
        {"outer_overlong", 0, 3, {}},
        {"outer_short", 0, 3, {}},
        {"truncated", 0, 3, {}},
        {"unknown_avps", 0, 2, {}},
        {"3303_no_v", 0, 0, {}},
        {"3303_other_vendor", 0, 0, {}},
        {"avp18_7", 1, 2, {}},
        {"nul_text", 0, 0, {}},
        {"status500", 0, 3, {}},
        {"status500", 1, 3, {}},
        {"stall", 1, 3, {"hc.stall_seconds=45"}},
        {"endless_rounds", 0, 3, {}},
        {"endless_remediate", 0, 3, {"hc.rounds=[[" + bad + "]]", "hc.remediate=DELETE=/tmp/hc-none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " at " + std::to_string(c.at));
        std::vector<std::string> sets = c.sets;
        sets.push_back(std::string("hc.fault=") + c.fault);
        sets.push_back("hc.fault_at=" + std::to_string(c.at));
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l(), "hc_preauth", sets)) << gw.errors();
        ProbeResult r = runProbe(l(), gw.url(), true);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(c.status, r.status) << r.out;
        // Rounds and retries are capped.
        EXPECT_LE(gw.Records("hc_message").size(), size_t(HostCheckerLinuxTNCC::kMaxRounds + 1));
        EXPECT_LE(gw.Records("hc_remediate").size(), size_t(HostCheckerLinuxTNCC::kMaxRetries + 1));
    }
}

TEST_F(Exchange, SeveralMessagesInOneReply) {
    // Each policy message is evaluated and answered, so a reply may bring
    // only a few; every answer carries the newest id the gateway gave.
    struct Case {
        int messages;
        int status;
        size_t posts;
    } cases[] = {
        {2, 2, 3},
        {HostCheckerLinuxTNCC::kMaxMessagesPerReply, 2, size_t(HostCheckerLinuxTNCC::kMaxMessagesPerReply) + 1},
        {HostCheckerLinuxTNCC::kMaxMessagesPerReply + 1, 3, 1},
        {3200, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.messages) + " messages");
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l(), "hc_preauth", {"hc.per_reply=" + std::to_string(c.messages), "hc.per_reply_at=[0]"}))
            << gw.errors();
        ProbeResult r = runProbe(l(), gw.url(), true);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_EQ(c.posts, gw.Records("hc_message").size());
        expectChain(gw);
    }
}

TEST_F(Exchange, RemediationHeldToTheRetryCap) {
    const std::string bad = policy("B", "file", "\"file\":\"/nonexistent/hc-b\",\"flag\":1");
    const int cap = HostCheckerLinuxTNCC::kMaxRetries, files = 8;
    struct Case {
        const char* name;
        std::vector<std::string> sets;
        int deleted;     // f1.. deleted, the rest kept
        size_t remediations;
    } cases[] = {
        // One reply with more remediation messages than retries.
        {"one reply", {"hc.per_reply=8", "hc.per_reply_at=[1]"}, cap, 8},
        // Every retry answered by a new remediation: the one past the cap arrives and is not carried out.
        {"endless", {"hc.fault=endless_remediate"}, cap, size_t(cap) + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            mkdir("/tmp/hccap", 0755);
            for (int i = 1; i <= files; ++i)
                if (!writeFile("/tmp/hccap/f" + std::to_string(i), "x")) return 1;
            return 0;
        });
        std::vector<std::string> sets = c.sets;
        sets.push_back("hc.rounds=[[" + bad + "]]");
        sets.push_back("hc.remediate=DELETE=/tmp/hccap/f{n}");
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l(), "hc_remediate", sets)) << gw.errors();
        ProbeResult r = runProbe(l(), gw.url(), true);
        EXPECT_EQ(3, r.status) << r.out;
        EXPECT_EQ(c.remediations, gw.Records("hc_remediate").size());
        EXPECT_CLIENT_RC(0, [&] {
            int wrong = 0;
            struct stat st;
            for (int i = 1; i <= files; ++i)
                if ((lstat(("/tmp/hccap/f" + std::to_string(i)).c_str(), &st) != 0) != (i <= c.deleted)) wrong |= 1 << i;
            return wrong;
        });
    }
}

TEST_F(Exchange, NoRetryWhenEveryActionFailed) {
    const std::string bad = policy("B", "file", "\"file\":\"/nonexistent/hc-b\",\"flag\":1");
    ASSERT_CLIENT_RC(0, [] {
        mkdir("/tmp/hcfull", 0755);
        return writeFile("/tmp/hcfull/x", "x") ? 0 : 1;
    });
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_remediate", {"hc.rounds=[[" + bad + "]]", "hc.remediate=DELETE=/tmp/hcfull"}))
        << gw.errors();
    ProbeResult r = runProbe(l(), gw.url(), true);
    EXPECT_EQ(3, r.status) << r.out;
    ASSERT_EQ(1u, gw.Records("hc_remediate").size());
    // The policy request and the result; no new handshake after the remediation.
    EXPECT_EQ(2u, gw.Records("hc_message").size());
    expectChain(gw);
}

// A gateway client in command-line mode: the sign-in goes on after each check.
class CmdClient : public QSClient {
public:
    explicit CmdClient(const std::string& url) : QSClient(url.c_str(), uint32_t(0), false) {}
    bool onPreAuth(AuthRequirements reqs, QSStr& cookie, QSStr&, int&) override { return check(reqs, cookie); }
    bool onPostAuth(AuthRequirements reqs, QSStr& cookie, QSStr&, int&) override { return check(reqs, cookie); }
    std::vector<int> statuses;

private:
    bool check(AuthRequirements reqs, QSStr& cookie) {
        if (reqs == kAuthReqCacheCleaner) return true;
        HostCheckerLinuxTNCC& hc = HostCheckerLinuxTNCC::getInstance();
        if (reqs != kAuthReqHostChecker || !hc.initialize(this)) return false;
        hc.startHostChecks();
        statuses.push_back(hc.getHCStatus());
        cookie = getCookies();
        return true;
    }
};

TEST_F(Exchange, ExchangeDeadline) {
    // The gateway holds its second answer until the exchange is past its
    // deadline; that answer is then not delivered.
    const int seconds = 8;
    const std::string ok = policy("A", "file", "\"file\":\"/nonexistent/hc-a\",\"flag\":0");
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_preauth",
                         {"hc.rounds=[[" + ok + "],[" + ok + "]]", "hc.hold_at=[1]", "hc.hold_dir=" + gw.dir()}))
        << gw.errors();
    int status = -1;
    std::thread client([&] {
        status = l().runInClient(
            [&] {
                HostCheckerLinuxTNCC::getInstance().setExchangeSeconds(seconds);
                CmdClient c(gw.url());
                c.authenticate("alice", "secret", "Users", nullptr, false);
                return c.statuses.size() == 1 ? c.statuses[0] : 100;
            },
            300);
    });
    bool held = gw.WaitFor("hc_hold");
    // The exchange began before the gateway held its answer: its deadline has passed by then.
    const auto heldAt = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - heldAt < std::chrono::seconds(seconds + 1)) usleep(20000);
    EXPECT_TRUE(writeFile(gw.dir() + "/release-1", ""));
    client.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(3, status);
    EXPECT_EQ(2u, gw.Records("hc_message").size());
}

// The exchange run in this process in the lab's client, with lowered
// limits, and its verdict (100 when no check ran).
int exchangeHere(const std::string& url, int seconds, uint64_t digestBytes) {
    HostCheckerLinuxTNCC& hc = HostCheckerLinuxTNCC::getInstance();
    hc.setExchangeSeconds(seconds);
    hc.setDigestBytes(digestBytes);
    CmdClient c(url);
    c.authenticate("alice", "secret", "Users", nullptr, false);
    return c.statuses.size() == 1 ? c.statuses[0] : 100;
}

// A gateway that holds its answer for less than a wait of the HTTP layer
// may take, but longer than the exchange has left: the POST ends at the
// exchange's deadline, not when the answer comes, and the check fails.
TEST_F(Exchange, DeadlineBoundsEachPost) {
    const std::string ok = policy("A", "file", "\"file\":\"/nonexistent/hc-a\",\"flag\":0");
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_preauth",
                         {"hc.rounds=[[" + ok + "]]", "hc.hold_at=[1]", "hc.hold_dir=" + gw.dir(),
                          "hc.stall_seconds=25"}))
        << gw.errors();
    EXPECT_CLIENT_RC(0, [&] {
        LogCapture log;
        EXPECT_EQ(3, exchangeHere(gw.url(), 10, uint64_t(4) << 30));
        EXPECT_TRUE(log.has("Host-check exchange over its 10 seconds, abandoned"));
        // The held answer was never taken.
        EXPECT_TRUE(log.has("Failed to send tnc data"));
        EXPECT_FALSE(log.has("No messages to deliver"));
        return 0;
    }, 120);
    EXPECT_TRUE(writeFile(gw.dir() + "/release-1", ""));
    ASSERT_EQ(1u, gw.Records("hc_hold").size());
    EXPECT_EQ(2u, gw.Records("hc_message").size());
}

// Four folders of four files of the largest size a checksum reads (sparse:
// zeros, no memory): one folder for each rule, since a file is digested once
// for all the rules that match it.
bool makeBigFolder() {
    mkdir("/tmp/hcbig", 0755);
    for (int d = 1; d <= 4; ++d) {
        const std::string dir = "/tmp/hcbig/d" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < 4; ++i) {
            std::string f = dir + "/f" + std::to_string(i);
            if (!writeFile(f, "") || truncate(f.c_str(), off_t(hc::kMaxDigestBytes)) != 0) return false;
        }
    }
    return true;
}

// Rules whose checksums never match, each over a whole folder of its own.
std::string bigRules(int n) {
    std::string r = "[[";
    for (int i = 1; i <= n; ++i)
        r += std::string(i > 1 ? "," : "") + "{\"policy\":\"F" + std::to_string(i) +
             "\",\"provider\":\"file\",\"file\":\"/tmp/hcbig/d" + std::to_string(i) + "/*\",\"cksum\":\"" +
             std::string(32, '0') + "\",\"flag\":1}";
    return r + "]]";
}

// One policy message's rules are evaluated within the exchange's deadline
// and its checksum budget: the first limit met ends the evaluation between
// two blocks of a file, the limit is logged, and nothing is reported.
TEST_F(Exchange, LimitsBoundTheEvaluation) {
    ASSERT_CLIENT_RC(0, [] { return makeBigFolder() ? 0 : 1; });
    struct Case {
        const char* name;
        int seconds;
        uint64_t bytes;
        const char* line;
    } cases[] = {
        {"deadline", 8, uint64_t(1) << 50, "Host-check exchange over its 8 seconds, abandoned"},
        {"checksum budget", 300, uint64_t(256) << 20, "Host-check exchange over its 256 MiB of checksums, abandoned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l(), "hc_preauth", {"hc.rounds=" + bigRules(4)})) << gw.errors();
        EXPECT_CLIENT_RC(0, [&] {
            LogCapture log;
            EXPECT_EQ(3, exchangeHere(gw.url(), c.seconds, c.bytes));
            EXPECT_TRUE(log.has(c.line));
            EXPECT_TRUE(log.has("Evaluating the HC policy, polName: F1"));
            // Each rule reads 4 GiB: the last one is never reached.
            EXPECT_FALSE(log.has("Evaluating the HC policy, polName: F4"));
            EXPECT_FALSE(log.has("HC policy evaluation response String"));
            return 0;
        }, 600);
        EXPECT_EQ(1u, gw.Records("hc_message").size());
        EXPECT_TRUE(gw.Records("hc_result").empty());
    }
}

// Marks of SIGTERM received by processes that ignore it otherwise.
int g_termMark = -1;
void markTerm(int) {
    if (write(g_termMark, "T", 1) < 0) {
    }
}

// A KILL list of names whose processes ignore SIGTERM: each kill waits at
// most five seconds, and never past the exchange's deadline; after it no
// further process is signalled.
TEST_F(Exchange, DeadlineBoundsTheKills) {
    const std::string bad = policy("B", "file", "\"file\":\"/nonexistent/hc-b\",\"flag\":1");
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_remediate",
                         {"hc.rounds=[[" + bad + "]]", "hc.remediate=KILL=hcstub1^hcstub2^hcstub3^hcstub4"}))
        << gw.errors();
    EXPECT_CLIENT_RC(0, [&] {
        LogCapture log;
        mkdir("/tmp/hcstub", 0755);
        std::vector<pid_t> stubs;
        for (int i = 1; i <= 4; ++i) {
            const std::string name = "hcstub" + std::to_string(i), mark = "/tmp/hcstub/" + name;
            unlink(mark.c_str());
            pid_t pid = fork();
            if (pid == 0) {
                g_termMark = open(mark.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                signal(SIGTERM, &markTerm);
                prctl(PR_SET_NAME, name.c_str());
                for (;;) pause();
            }
            stubs.push_back(pid);
            if (!waitForName(pid, name)) {
                ADD_FAILURE() << name << " ended before it ran";
                for (pid_t p : stubs) reap(p);
                return 1;
            }
        }
        EXPECT_EQ(3, exchangeHere(gw.url(), 10, uint64_t(4) << 30));
        EXPECT_TRUE(log.has("Host-check exchange over its 10 seconds, abandoned"));
        EXPECT_EQ("T", testfiles::readFile("/tmp/hcstub/hcstub1"));
        EXPECT_EQ("", testfiles::readFile("/tmp/hcstub/hcstub3"));
        EXPECT_EQ("", testfiles::readFile("/tmp/hcstub/hcstub4"));
        for (pid_t p : stubs) EXPECT_FALSE(reap(p));
        return 0;
    }, 300);
    EXPECT_EQ(1u, gw.Records("hc_remediate").size());
    // No new handshake after the remediation.
    EXPECT_EQ(2u, gw.Records("hc_message").size());
}

// The policy table and each policy message are bounded: past either cap the
// exchange fails and nothing more is reported.
TEST_F(Exchange, PolicyCaps) {
    const int perMessage = HCLinuxImc::kMaxRulesPerMessage, table = HCLinuxImc::kMaxPolicies;
    auto ports = [](int n) {
        return "{\"generate\":" + std::to_string(n) +
               ",\"policy\":{\"policy\":\"P{i}\",\"provider\":\"port\",\"port\":\"1\",\"flag\":0}}";
    };
    struct Case {
        const char* name;
        std::string rounds;
        int status;
        size_t results;
    } cases[] = {
        {"a message at the cap", "[[" + ports(perMessage) + "]]", 2, 1},
        {"a message over the cap", "[[" + ports(perMessage + 1) + "]]", 3, 0},
        // Two messages of new policies, the second past the table's cap.
        {"the table at its cap", "[[" + ports(table / 2) + "],[" + ports(table - table / 2) + "]]", 2, 2},
        {"the table over its cap", "[[" + ports(table / 2) + "],[" + ports(table - table / 2 + 1) + "]]", 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l(), "hc_preauth", {"hc.rounds=" + c.rounds})) << gw.errors();
        ProbeResult r = runProbe(l(), gw.url(), true);
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_EQ(c.results, gw.Records("hc_result").size());
        expectChain(gw);
    }
}

// What one exchange holds is bounded whatever the gateway sends. Each reply
// carries messages of one new policy each, and every message makes the
// collector answer with the whole table. A name past its bound ends the
// exchange before anything is answered; names within it fill the outbox,
// whose bound ends the exchange at once. Either way the check fails.
TEST_F(Exchange, HostileRepliesAreBounded) {
    auto named = [](int pad) {
        return "[[{\"generate\":1,\"pad\":" + std::to_string(pad) +
               ",\"policy\":{\"provider\":\"port\",\"port\":\"1\",\"flag\":0}}]]";
    };
    const size_t bound = HostCheckerLinuxTNCC::kMaxOutboxBytes;
    struct Case {
        const char* name;
        std::string rounds;
        int perReply;
        const char* line;
        bool answered;
    } cases[] = {
        {"names over the bound, eight per reply", named(HCLinuxImc::kMaxPolicyName), 8, "Policy name of ", false},
        {"a 1 MB name, one per reply", named(1040000), 1, "Parameter value of ", false},
        // "P256-8" and the padding: the longest names are at the bound.
        {"names at the bound, eight per reply", named(HCLinuxImc::kMaxPolicyName - 6), 8, "wait to be sent", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabGateway gw;
        // The gateway takes any result, however long, as an older client sent them.
        ASSERT_TRUE(gw.Start(l(), "hc_preauth", {"hc.rounds=" + c.rounds, "hc.fault=endless_rounds",
                                                 "hc.per_reply=" + std::to_string(c.perReply),
                                                 "hc.inflate_max=33554432", "hc.record_max=64"}))
            << gw.errors();
        EXPECT_CLIENT_RC(0, [&] {
            LogCapture log;
            EXPECT_EQ(3, exchangeHere(gw.url(), HostCheckerLinuxTNCC::kExchangeSeconds, uint64_t(4) << 30));
            EXPECT_TRUE(log.has(c.line));
            EXPECT_TRUE(log.has("exchange abandoned"));
            EXPECT_FALSE(log.has("Too many host-check rounds"));
            size_t peak = HostCheckerLinuxTNCC::getInstance().outboxPeakBytes();
            EXPECT_LE(peak, bound);
            // Filled up to near its bound before it held.
            if (c.answered) {
                EXPECT_GT(peak, bound / 2);
            }
            return 0;
        }, 300);
        std::vector<Json> results = gw.Records("hc_result");
        if (!c.answered) {
            // Nothing answered at all, so nothing reported as met.
            EXPECT_TRUE(results.empty());
            EXPECT_EQ(1u, gw.Records("hc_message").size());
        } else {
            EXPECT_FALSE(results.empty());
            EXPECT_LT(results.size(), size_t(HostCheckerLinuxTNCC::kMaxRounds) / 2);
        }
        EXPECT_TRUE(gw.Records("hc_end").empty());
    }
}

// A remediation whose every action failed is a failed check (3), also when
// it was the gateway's first answer and no verdict came before it.
TEST_F(Exchange, FailedRemediationReportsFailed) {
    ASSERT_CLIENT_RC(0, [] {
        mkdir("/tmp/hcfirst", 0755);
        return writeFile("/tmp/hcfirst/x", "x") ? 0 : 1;
    });
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_remediate", {"hc.fault=endless_remediate", "hc.remediate=DELETE=/tmp/hcfirst"}))
        << gw.errors();
    ProbeResult r = runProbe(l(), gw.url(), true);
    EXPECT_EQ(3, r.status) << r.out;
    EXPECT_EQ(1u, gw.Records("hc_remediate").size());
    EXPECT_EQ(1u, gw.Records("hc_message").size());
}

int g_pidfdCalls = 0;
int noPidfdCounted(pid_t) {
    ++g_pidfdCalls;
    errno = ENOSYS;
    return -1;
}

// A kill holds (with a pidfd) only a process of the name it ends: one for a
// name no process has ends nothing and succeeds, also without pidfds, and
// the new handshake follows.
TEST_F(Exchange, KillHoldsOnlyMatchingProcesses) {
    const std::string bad = policy("B", "file", "\"file\":\"/nonexistent/hc-b\",\"flag\":1");
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_remediate", {"hc.rounds=[[" + bad + "]]", "hc.remediate=KILL=hcnobody"}))
        << gw.errors();
    EXPECT_CLIENT_RC(0, [&] {
        ProcessHCRule::setPidfdOpen(&noPidfdCounted);
        EXPECT_EQ(3, exchangeHere(gw.url(), HostCheckerLinuxTNCC::kExchangeSeconds, uint64_t(4) << 30));
        ProcessHCRule::setPidfdOpen(nullptr);
        EXPECT_EQ(0, g_pidfdCalls);
        return 0;
    }, 300);
    EXPECT_EQ(1u, gw.Records("hc_remediate").size());
    std::vector<Json> msgs = gw.Records("hc_message");
    ASSERT_EQ(4u, msgs.size());
    EXPECT_EQ("policy request", msgs[2]["texts"].a.at(0).s);
}

// Files of kernel file systems other than proc and sysfs get no checksum
// either; a file of tmpfs beside them does.
TEST_F(Exchange, NoChecksumOnKernelFileSystems) {
    struct Fs {
        const char* type;
        const char* options;
        const char* file;
    } const kinds[] = {
        {"debugfs", nullptr, "devices_deferred"}, {"tracefs", nullptr, "README"},
        {"securityfs", nullptr, "lsm"},          {"cgroup2", nullptr, "cgroup.controllers"},
        {"cgroup", "pids", "cgroup.clone_children"}, {"binfmt_misc", nullptr, "status"},
    };
    // Mounted in the client's own mount namespace; each line: name, path, MD5.
    ASSERT_CLIENT_RC(0, [&] {
        std::string lines;
        mkdir("/tmp/hcpseudo", 0755);
        for (const Fs& f : kinds) {
            std::string dir = std::string("/tmp/hcpseudo/") + f.type, path = dir + "/" + f.file;
            mkdir(dir.c_str(), 0755);
            if (!testfiles::exists(path) && mount("none", dir.c_str(), f.type, 0, f.options) != 0) continue;
            std::string md5 = pyDigest("md5", path);
            if (md5.size() == 32) lines += std::string(f.type) + " " + path + " " + md5 + "\n";
        }
        EXPECT_TRUE(writeFile("/tmp/hcpseudo/plain", "plain"));
        lines += "tmpfs /tmp/hcpseudo/plain " + pyDigest("md5", "/tmp/hcpseudo/plain") + "\n";
        return testfiles::writeFile("/tmp/hcpseudo/list", lines) ? 0 : 1;
    });
    std::string list;
    ASSERT_EQ(0, l().exec("client", {"/bin/cat", "/tmp/hcpseudo/list"}, &list));
    std::string rounds = "[[", expected;
    size_t n = 0;
    for (size_t pos = 0; pos < list.size(); ++n) {
        size_t nl = list.find('\n', pos);
        std::string line = list.substr(pos, nl - pos);
        pos = nl + 1;
        size_t a = line.find(' '), b = line.rfind(' ');
        std::string name = line.substr(0, a);
        rounds += std::string(n ? "," : "") + policy(name, "file", "\"file\":\"" + line.substr(a + 1, b - a - 1) +
                                                                       "\",\"cksum\":\"" + line.substr(b + 1) +
                                                                       "\",\"flag\":1");
        expected += name;
    }
    rounds += "]]";
    ASSERT_GE(n, 4u) << list;
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_preauth", {"hc.rounds=" + rounds})) << gw.errors();
    ProbeResult r = runProbe(l(), gw.url(), true);
    EXPECT_EQ(4, r.status) << r.out;
    std::vector<Json> results = gw.Records("hc_result");
    ASSERT_EQ(1u, results.size());
    ASSERT_EQ(n, results[0]["policies"].a.size());
    for (const Json& p : results[0]["policies"].a) {
        SCOPED_TRACE(p["policy"].str());
        bool kernel = p["policy"].str() != "tmpfs";
        EXPECT_EQ(kernel ? "NOTOK" : "OK", p["status"].str());
        if (kernel) {
            EXPECT_EQ("checksum does not match", p["error"].str());
        }
    }
    EXPECT_CLIENT_RC(0, [&] {
        for (const Fs& f : kinds) umount2((std::string("/tmp/hcpseudo/") + f.type).c_str(), MNT_DETACH);
        return 0;
    });
}

// The log shows the result text's own lines, each status at the start of a
// line, and the gateway's names as sent but for control bytes.
TEST_F(Exchange, LogShowsTheResultLines) {
    const std::string rounds = "[[" + policy("Z\xc3\xbcrich", "file", "\"file\":\"/nonexistent/hc-z\",\"flag\":1") +
                               "," + policy("A\\nforged", "file", "\"file\":\"/nonexistent/hc-a\",\"flag\":0") + "]]";
    LabGateway gw;
    // A name with a line feed breaks the result's lines: the gateway takes it all the same.
    ASSERT_TRUE(gw.Start(l(), "hc_preauth", {"hc.rounds=" + rounds, "hc.strict=false"})) << gw.errors();
    EXPECT_CLIENT_RC(0, [&] {
        LogCapture log;
        EXPECT_EQ(4, exchangeHere(gw.url(), HostCheckerLinuxTNCC::kExchangeSeconds, uint64_t(4) << 30));
        EXPECT_TRUE(log.has("HC policy evaluation response String: \npolicy:A\\x0aforged\nstatus:OK\n"
                            "policy:Z\xc3\xbcrich\nstatus:NOTOK\nerror:Required file not found\n, hcStatus: 4"));
        return 0;
    }, 300);
    std::vector<Json> results = gw.Records("hc_result");
    ASSERT_EQ(1u, results.size());
    // The gateway records each byte as a Latin-1 character.
    EXPECT_EQ("\npolicy:A\nforged\nstatus:OK\npolicy:Z\xc3\x83\xc2\xbcrich\nstatus:NOTOK\nerror:Required file not found\n",
              results[0]["text"].str());
}

TEST_F(Exchange, CommandLineSignInWithBothChecksAndEnforcement) {
    const std::string bad = policy("B", "file", "\"file\":\"/nonexistent/hc-b\",\"flag\":1");
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> sets;
        int result;
        std::vector<int> statuses;
        size_t exchanges;
    } cases[] = {
        {"pre- and post-auth checks", "hc_preauth", {"login.result=postauth"}, 0, {2, 2}, 2},
        {"enforced, passed", "hc_preauth", {"hc.enforce=true"}, 0, {2}, 1},
        {"enforced, failed: refused", "hc_enforce", {}, QSAUTH_E_AUTH_DENIED, {3}, 1},
        {"enforced after sign-in", "hc_postauth", {"hc.enforce=true", "hc.rounds=[[" + bad + "]]"}, 52, {3}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l(), c.scenario, c.sets)) << gw.errors();
        EXPECT_CLIENT_RC(0, [&] {
            CmdClient client(gw.url());
            EXPECT_EQ(c.result, client.authenticate("alice", "secret", "Users", nullptr, false));
            EXPECT_EQ(c.statuses, client.statuses);
            return 0;
        });
        EXPECT_EQ(c.exchanges, gw.Records("hc_end").size());
        expectChain(gw);
    }
}

}  // namespace
