// What she and her system's network manager write to /etc/hosts and
// /etc/resolv.conf while a tunnel of the installed program (run by a test
// user against the test gateway) is up, or after it was killed and before
// the next start, survives each kind of end: Ctrl-C, -K, and SIGKILL
// followed by the next start. The tunnel's own changes go; an untouched
// host is as it was.
// TIMEOUT: 1500
#include <gtest/gtest.h>

#include "tests/kyvelsvc/SvcLab.h"

using svctest::exists;
using svctest::Proc;
using svctest::waitUntil;

namespace {

lab::Lab* g_lab = nullptr;
std::string g_work;

const char kPassword[] = "secret";
const char kHosts[] = "/etc/hosts";
const char kResolv[] = "/etc/resolv.conf";
const char kTunnelsResolv[] = "search corp.kyvel.test\nnameserver 10.200.0.53\n";
const char kBlockBegin[] = "# BEGIN hosts added by Zirvane\n";
const char kManagersResolv[] = "# written by the network manager\nnameserver 172.16.1.254\n";
const char kManagersLink[] = "/tmp/run-resolv.conf";
// Her edits to /etc/hosts, as she makes them (through sudo).
const char kHerLine[] = "10.1.2.3 test.internal\n";
const char kHerEdits[] =
    "echo '10.1.2.3 test.internal' >> /etc/hosts && "
    "sed -i 's/^127\\.0\\.0\\.1\\tlocalhost$/127.0.0.1\\tlocalhost desk/' /etc/hosts";
const char kLocalhost[] = "127.0.0.1\tlocalhost\n";
const char kHerLocalhost[] = "127.0.0.1\tlocalhost desk\n";
// Files of the tunnel that must not outlive its end.
const char* const kTunnelFiles[] = {"/etc/hlvn-zr-resolv.conf", "/etc/hlvn-zr-hosts.bak", "/etc/hlvn-zr-hosts.new",
                                    "/etc/hlvn-zr-resolv.rec"};

bool sh(const std::string& script) { return lab::runCapture({"/bin/sh", "-c", script}, nullptr, 60) == 0; }

// How the network manager puts its resolv.conf in.
enum class Manager { None, RenamedIntoPlace, LinkToItsFile, RewrittenInPlace };

bool managerWrites(Manager m) {
    switch (m) {
    case Manager::None: return true;
    case Manager::RenamedIntoPlace:
        return svctest::writeFile("/etc/resolv.conf.mgr", kManagersResolv) &&
               rename("/etc/resolv.conf.mgr", kResolv) == 0;
    case Manager::LinkToItsFile:
        unlink("/etc/resolv.conf.lnk");
        return svctest::writeFile(kManagersLink, kManagersResolv) &&
               symlink(kManagersLink, "/etc/resolv.conf.lnk") == 0 && rename("/etc/resolv.conf.lnk", kResolv) == 0;
    case Manager::RewrittenInPlace: {
        struct stat a, b;
        bool ok = stat(kResolv, &a) == 0 && svctest::writeFile(kResolv, kManagersResolv) && stat(kResolv, &b) == 0;
        return ok && a.st_ino == b.st_ino;
    }
    }
    return false;
}

// What the end logs when it keeps the manager's file.
const char* whyKept(Manager m) {
    switch (m) {
    case Manager::RenamedIntoPlace: return "replaced by another file";
    case Manager::LinkToItsFile: return "replaced by a link to /tmp/run-resolv.conf";
    case Manager::RewrittenInPlace: return "its text rewritten";
    case Manager::None: break;
    }
    return nullptr;
}

class SvcHostFiles : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (lab::Lab::haveRoot())
            g_lab = svctest::startSuiteLab("svc-hostfiles", {"alice"}, true, true, &g_work);
    }
    static void TearDownTestSuite() { svctest::endSuiteLab(g_lab, g_work); }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, g_lab) << "lab, PKI or install failed";
    }
    void TearDown() override { m_gw.stop(); }
    lab::Lab& l() { return *g_lab; }
    lab::Lab::User alice() { return l().user("alice"); }

    svctest::LabGateway m_gw;
};

// Each end, with her hosts edits and each way the manager writes its
// resolv.conf, made while the tunnel is up or, after a SIGKILL, before the
// next start: the block goes, her lines stay, the manager's file stays (the
// log says so) and no backup is left; untouched, both files are the
// system's again.
TEST_F(SvcHostFiles, TheirEditsSurviveEveryEnd) {
    enum class End { CtrlC, MinusK, Killed };
    enum class When { WhileUp, AfterTheKill };
    struct Case {
        const char* name;
        End end;
        When when;
        bool herEdits;
        Manager manager;
    };
    const Case cases[] = {
        {"Ctrl-C, untouched", End::CtrlC, When::WhileUp, false, Manager::None},
        {"Ctrl-C, her edits, manager renames", End::CtrlC, When::WhileUp, true, Manager::RenamedIntoPlace},
        {"Ctrl-C, her edits, manager links", End::CtrlC, When::WhileUp, true, Manager::LinkToItsFile},
        {"Ctrl-C, her edits, manager rewrites", End::CtrlC, When::WhileUp, true, Manager::RewrittenInPlace},
        {"-K, untouched", End::MinusK, When::WhileUp, false, Manager::None},
        {"-K, her edits, manager renames", End::MinusK, When::WhileUp, true, Manager::RenamedIntoPlace},
        {"-K, her edits, manager links", End::MinusK, When::WhileUp, true, Manager::LinkToItsFile},
        {"-K, her edits, manager rewrites", End::MinusK, When::WhileUp, true, Manager::RewrittenInPlace},
        {"killed, untouched", End::Killed, When::WhileUp, false, Manager::None},
        {"killed, her edits and manager's rename while up", End::Killed, When::WhileUp, true,
         Manager::RenamedIntoPlace},
        {"killed, her edits and manager's link while up", End::Killed, When::WhileUp, true, Manager::LinkToItsFile},
        {"killed, her edits and manager's rewrite while up", End::Killed, When::WhileUp, true,
         Manager::RewrittenInPlace},
        {"killed, her edits and manager's rename before the next start", End::Killed, When::AfterTheKill, true,
         Manager::RenamedIntoPlace},
        {"killed, her edits and manager's link before the next start", End::Killed, When::AfterTheKill, true,
         Manager::LinkToItsFile},
        {"killed, her edits and manager's rewrite before the next start", End::Killed, When::AfterTheKill, true,
         Manager::RewrittenInPlace},
    };
    const std::string logPath = alice().home + svctest::kLogRel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.esp=null"}));
        lab::Snapshot before = l().snapshot();
        ASSERT_TRUE(before.ok);
        CLIENT_RC(0, [&]() -> int {
            const std::string hostsBefore = svctest::readFile(kHosts);
            const std::string resolvBefore = svctest::readFile(kResolv);
            REQUIRE_TRUE(hostsBefore.find(kLocalhost) == 0);
            size_t logFrom = svctest::readFile(logPath).size();
            auto edit = [&] {
                if (c.herEdits) {
                    EXPECT_TRUE(sh(kHerEdits));
                }
                EXPECT_TRUE(managerWrites(c.manager));
            };
            Proc p;
            REQUIRE_TRUE(svctest::startSignedIn(p, alice(), kPassword));
            bool up = waitUntil(
                [&] {
                    return svctest::readFile(alice().home + svctest::kStatusRel).find("Connecting to Server") !=
                           std::string::npos;
                },
                90);
            if (!up) {
                p.pump(100);
                ADD_FAILURE() << "no tunnel: " << p.out() << p.err();
                return 1;
            }
            // The tunnel's files are in.
            EXPECT_EQ(kTunnelsResolv, svctest::readFile(kResolv));
            EXPECT_EQ(0u, svctest::readFile(kHosts).find(kBlockBegin));
            if (c.when == When::WhileUp) edit();
            switch (c.end) {
            case End::CtrlC:
                p.send("\x03");
                EXPECT_EQ(0, p.wait(120)) << p.out() << p.err();
                break;
            case End::MinusK: {
                Proc k;
                REQUIRE_TRUE(k.start(alice(), {"-K"}));
                EXPECT_EQ(0, k.wait(120)) << k.out() << k.err();
                // -K returns once the client has ended.
                EXPECT_EQ(0, p.wait(0)) << p.out() << p.err();
                break;
            }
            case End::Killed:
                kill(p.pid(), SIGKILL);
                EXPECT_EQ(128 + SIGKILL, p.wait());
                // Left as the tunnel had them.
                EXPECT_TRUE(exists("/etc/hlvn-zr-resolv.conf"));
                EXPECT_TRUE(exists("/etc/hlvn-zr-hosts.bak"));
                if (c.when == When::AfterTheKill) edit();
                REQUIRE_TRUE(svctest::serviceStartsAndStops(alice(), 60));
                break;
            }

            std::string hosts = svctest::readFile(kHosts);
            std::string expectHosts = hostsBefore;
            if (c.herEdits) expectHosts = kHerLocalhost + expectHosts.substr(strlen(kLocalhost)) + kHerLine;
            EXPECT_EQ(expectHosts, hosts);
            struct stat st;
            EXPECT_EQ(0, lstat(kResolv, &st));
            EXPECT_EQ(c.manager == Manager::LinkToItsFile, S_ISLNK(st.st_mode));
            EXPECT_EQ(c.manager == Manager::None ? resolvBefore : std::string(kManagersResolv),
                      svctest::readFile(kResolv));
            for (const char* f : kTunnelFiles) EXPECT_FALSE(exists(f)) << f;
            std::string log = svctest::logSince(logPath, logFrom);
            const char* why = whyKept(c.manager);
            if (why) {
                EXPECT_NE(std::string::npos, log.find(std::string("/etc/resolv.conf is no longer the tunnel's file (") +
                                                      why + "): it is kept and /etc/hlvn-zr-resolv.conf dropped"))
                    << log;
            } else {
                EXPECT_EQ(std::string::npos, log.find("is no longer the tunnel's file")) << log;
            }
            // Theirs taken back, for the next case; an untouched host is
            // left as the end made it.
            if (c.herEdits || c.manager != Manager::None) {
                unlink(kManagersLink);
                unlink(kResolv);
                REQUIRE_TRUE(svctest::writeFile(kResolv, resolvBefore, 0644) &&
                             svctest::writeFile(kHosts, hostsBefore));
            }
            return 0;
        });
        // Routes, rules and devices are as before every end, and so are the
        // files of an untouched host.
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
        m_gw.stop();
    }
}

}  // namespace
