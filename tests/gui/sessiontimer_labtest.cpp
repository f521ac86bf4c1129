// The session timer of the real kyvelUi: once the tunnel of a sign-in is up
// (a scripted control peer in place of the service), the details of the
// active connection ask the gateway of the sign-in for the session's
// time-out, with the sign-in's cookies, and the page gets the seconds left.
// TIMEOUT: 1800
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/gui/GuiGateway.h"
#include "tests/kyvelui/PeerKit.h"
#include "tests/lab/Lab.h"

namespace {

using namespace guigw;
using zpeer::okStatus;

const int kDisplay = 10;
const char kQsid[] = "0123456789abcdef0123456789abcdef";
const int kMaxTimeout = 7200;

class SessionTimer : public guilab::WindowLab {};

// The service's side of the control connection, answering every request
// of the program's connection thread as a tunnel that is up.
class ServicePeer {
public:
    bool start() {
        // The program looks for a running service by its name first.
        if (!m_named.start({"/bin/bash", "-c", "exec -a kyvelsvc /bin/sleep 3600"}, {"PATH=/usr/bin:/bin"}, false))
            return false;
        if (!m_peer.listenOn(4242)) return false;
        m_thread = std::thread([this] { serve(); });
        return true;
    }
    ~ServicePeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::atomic<bool> connected{false};
    // Set: the service ends the tunnel (a DISCONNECT_REPLY unasked), once.
    std::atomic<bool> endTunnel{false};

private:
    void serve() {
        while (!m_stop) {
            if (m_peer.fd < 0 && !m_peer.acceptClient(200)) continue;
            if (endTunnel && connected && !m_ended) {
                m_ended = true;
                m_peer.send(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY,
                            zpeer::group(203, zpeer::attr(1, zpeer::be32s(0))));
            }
            ctl::Frame f;
            if (!m_peer.next(f, 200)) {
                char b;
                if (m_peer.fd >= 0 && recv(m_peer.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0) m_peer.dropClient();
                continue;
            }
            using zpeer::attr;
            using zpeer::be32s;
            using zpeer::group;
            switch (f.cmd) {
            case ZR_MSG_OPCODE_CONTROL_OPEN_REQ:
                m_peer.send(ZR_MSG_OPCODE_CONTROL_OPEN_REPLY, okStatus() + group(202, attr(1, be32s(5))));
                break;
            case ZR_MSG_OPCODE_CONTROL_CONNECT_REQ:
                m_peer.send(ZR_MSG_OPCODE_CONTROL_CONNECT_REPLY, okStatus());
                connected = true;
                break;
            case ZR_MSG_OPCODE_CONTROL_GET_CFG_REQ:
                m_peer.send(ZR_MSG_OPCODE_CONTROL_GET_CFG_REPLY,
                            okStatus() + group(1, attr(1, std::string("\x0a\xc8\x00\x02", 4))));
                break;
            case ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ:
                m_peer.send(ZR_MSG_OPCODE_CONTROL_GET_INFO_REPLY,
                            okStatus() + group(201, attr(3, be32s(10)) + attr(4, be32s(20)) +
                                                        attr(12, zpeer::text("SSL")) + attr(13, zpeer::text("None")) +
                                                        attr(14, zpeer::text("SSL")) + attr(15, be32s(1))));
                break;
            case ZR_MSG_OPCODE_CONTROL_DISCONNECT_REQ:
                m_peer.send(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY, group(203, attr(1, be32s(0))));
                break;
            default:
                break;
            }
        }
    }
    Proc m_named;
    zpeer::Peer m_peer;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    bool m_ended = false;
};

// The status text the page gets for a connection.
std::string statusOf(Ui& ui, const std::string& name, const std::string& url) {
    size_t mark = ui.rec.all.size();
    ui.rec.post("kyvelUi",
                msg({{"command", "ShowCollapseScreen"}, {"connName", name}, {"baseUrl", url}, {"connNum", "1"}}));
    // The answer about this connection (the page asks about its selected one as well).
    long at = ui.rec.waitFor(mark, [&](const guilab::Record& r) {
        return r.page == "kyvelUi" && r.fn == "AddCollapseData" && r.arg(3) == name;
    });
    return at < 0 ? std::string("(no answer)") : ui.rec.all[at].arg(0);
}

// Asks until the connection shows `want`; false when it never does.
bool waitStatus(Ui& ui, const std::string& name, const std::string& url, const std::string& want) {
    time_t end = time(nullptr) + 90;
    while (time(nullptr) <= end) {
        std::string st = statusOf(ui, name, url);
        if (st == want) return true;
        if (st == "(no answer)") return false;
    }
    return false;
}

// Asks for the collapsed details until the active connection shows
// "Connected"; false when it never does.
bool waitConnected(Ui& ui, const std::string& pageUrl) {
    time_t end = time(nullptr) + 90;
    while (time(nullptr) <= end) {
        size_t mark = ui.rec.all.size();
        ui.rec.post("kyvelUi", msg({{"command", "ShowCollapseScreen"}, {"connName", "lab"}, {"baseUrl", pageUrl},
                                    {"connNum", "1"}}));
        long at = ui.rec.waitFn(mark, "kyvelUi", "AddCollapseData");
        if (at < 0) return false;
        if (ui.rec.all[at].arg(0) == "Connected") return true;
    }
    return false;
}

// The seconds left that the page gets for the active connection.
long secondsLeft(Ui& ui) {
    size_t mark = ui.rec.all.size();
    ui.rec.post("kyvelUi", msg({{"command", "FetchAdvConnDetails"}, {"connName", "lab"}}));
    long at = ui.rec.waitFn(mark, "kyvelUi", "setAdvancedConnDetails");
    if (at < 0 || ui.rec.all[at].args.size() != 9) return -1;
    EXPECT_EQ("1", ui.rec.all[at].args[0]) << "the active connection is up";
    return atol(ui.rec.all[at].args[8].c_str());
}

bool isTimersQuery(json_t* o) { return isRequest(o, "GET", "/quve/home/norefr.cgi"); }

// withSession: the gateway knows the sign-in's QSID; without it the query
// is answered as for a session that ended.
int timerOfTheActiveSignIn(bool withSession) {
    LabGateway gw, named;
    std::vector<std::string> sets = {"signin.location=/quve/watch/welcome.cgi",
                                     std::string("watch.cookie=QSID=") + kQsid,
                                     "timers.max=" + std::to_string(kMaxTimeout)};
    if (withSession) sets.push_back(std::string("sessions.preset=[\"") + kQsid + "\"]");
    EXPECT_TRUE(gw.start("basic", sets));
    // The gateway a page names: it must never be asked.
    named.record = "/tmp/gw-named.jsonl";
    EXPECT_TRUE(named.start("basic", {"sessions.require=false"}));
    ServicePeer svc;
    EXPECT_TRUE(svc.start());
    Ui ui(kDisplay);
    EXPECT_TRUE(ui.start(withSession ? "timer" : "timer-nosession"));
    if (::testing::Test::HasFailure()) return 1;
    // The user's connection in the table, so the page's status box follows it.
    EXPECT_TRUE(addAndSelect(ui.rec, "lab", gw.url()));
    ui.startVpn(gw.url());
    const std::string pageUrl = named.url("/quve/home/norefr.cgi?");
    EXPECT_TRUE(waitConnected(ui, pageUrl));
    EXPECT_TRUE(svc.connected);
    // The first "Connected" details asked the gateway of the sign-in once
    // (a later one within the session asks nothing).
    EXPECT_TRUE(gw.waitCount(1, isTimersQuery));
    long left = secondsLeft(ui);
    Records r;
    gw.read(r);
    std::vector<json_t*> queries = r.where(isTimersQuery);
    EXPECT_EQ(1u, queries.size());
    if (!queries.empty()) {
        EXPECT_EQ(kQsid, cookieOf(queries[0], "QSID"));
        EXPECT_EQ(std::string::npos, agentOf(queries[0]).find("Mozilla")) << "asked by the program, not the view";
    }
    if (withSession) {
        EXPECT_GT(left, kMaxTimeout - 120);
        EXPECT_LE(left, kMaxTimeout);
    } else {
        EXPECT_EQ(0, left);
    }
    // Later polls while connected ask nothing more: within the session, and
    // after a failed query until the next sign-in. Each answer comes after
    // the poll before it was handled, queries included.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(waitConnected(ui, pageUrl));
    EXPECT_GE(secondsLeft(ui), 0);
    Records later;
    gw.read(later);
    EXPECT_EQ(1u, later.where(isTimersQuery).size());
    Records other;
    named.read(other);
    EXPECT_TRUE(other.where([](json_t* o) { return isKind(o, "request"); }).empty()) << "the page's URL was asked";
    // (What the gateway says of the session is not on the main page.)
    guilab::shotOf(ui.rec, kDisplay, "kyvelUi", guilab::kMainPageState, guilab::mainPageState("lab", "Connected"),
                   withSession ? "timer-01-connected" : "timer-02-connected-without-gateway-session");
    ui.close(&gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Connection "lab" is up; a sign-in of "other" starts and is left at the
// gateway's form. "lab" keeps showing its tunnel's own state, its end
// included; "other" never shows that tunnel's state.
int abandonedSignInKeepsTheTunnelsStatus() {
    LabGateway gw, second;
    EXPECT_TRUE(gw.start("basic", {"signin.location=/quve/watch/welcome.cgi", std::string("watch.cookie=QSID=") + kQsid,
                                   std::string("sessions.preset=[\"") + kQsid + "\"]"}));
    second.record = "/tmp/gw-second.jsonl";
    EXPECT_TRUE(second.start("basic", {}));
    ServicePeer svc;
    EXPECT_TRUE(svc.start());
    Ui ui(kDisplay);
    EXPECT_TRUE(ui.start("abandoned-signin"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_TRUE(addAndSelect(ui.rec, "lab", gw.url()));
    EXPECT_TRUE(addAndSelect(ui.rec, "other", second.url()));
    ui.startVpn(gw.url(), "lab");
    EXPECT_TRUE(waitStatus(ui, "lab", gw.url(), "Connected"));
    // The second sign-in is under way: its form was served to the view.
    ui.startVpn(second.url(), "other");
    EXPECT_TRUE(second.waitCount(1, fromBrowser));
    EXPECT_EQ("Connected", statusOf(ui, "lab", gw.url()));
    EXPECT_NE("Connected", statusOf(ui, "other", second.url()));
    size_t mark = ui.rec.all.size();
    ui.rec.post("kyvelUi", msg({{"command", "FetchAdvConnDetails"}, {"connName", "lab"}}));
    long at = ui.rec.waitFor(mark, [](const guilab::Record& r) {
        return r.page == "kyvelUi" && r.fn == "setAdvancedConnDetails" && r.arg(1) == "lab";
    });
    EXPECT_TRUE(at >= 0 && ui.rec.all[at].arg(0) == "1") << "the tunnel's connection is up";
    // The tunnel ends: its connection shows it.
    svc.endTunnel = true;
    EXPECT_TRUE(waitStatus(ui, "lab", gw.url(), "Disconnected"));
    ui.close(&gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(SessionTimer, AbandonedSignInDoesNotHideTheRunningTunnelsStatus) {
    EXPECT_EQ(0, m_lab->runInClient([] { return abandonedSignInKeepsTheTunnelsStatus(); }, 480));
}

TEST_F(SessionTimer, AsksTheActiveGatewayAndThePageGetsItsValue) {
    EXPECT_EQ(0, m_lab->runInClient([] { return timerOfTheActiveSignIn(true); }, 480));
}
TEST_F(SessionTimer, GatewayWithoutTheSessionGivesNothingLeft) {
    EXPECT_EQ(0, m_lab->runInClient([] { return timerOfTheActiveSignIn(false); }, 480));
}
