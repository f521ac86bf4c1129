// The password prompts of the installed program, run by a test user at a
// pseudo-terminal from a shell that reads the terminal after it: a stop
// signal at either prompt ends the program with the terminal as it was and
// nothing sent to the test gateway, and the whole line typed at a prompt is
// taken (an over-long one refused), so the shell reads only what is typed
// after the program has ended.
// Each of the 14 rows below runs within ROW_SECS (its own waits add up to
// 225 s); the lab's set-up and two gateway starts take at most about 500 s
// more.
// TIMEOUT: 3900
#include <sys/ioctl.h>
#include <termios.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/kyvelsvc/SvcLab.h"

using svctest::Proc;

namespace {

const int ROW_SECS = 240;

lab::Lab* g_lab = nullptr;
std::string g_work;

const char kClientArgs[] = " -h lab-gateway -u alice -r Users";

// What the shell around the program printed.
struct Outcome {
    std::string before, after;  // stty -g around the program
    int rc = -1;                // the program's exit status
    std::string got;            // what the shell's read took afterwards
    std::string text;           // all the output
};

// The value of "key:" on its own line of terminal output.
std::string lineValue(const std::string& out, const std::string& key) {
    size_t at = out.find("\n" + key + ":");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    size_t end = out.find_first_of("\r\n", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The program the shell has started (its only child).
pid_t shellChild(pid_t shell) {
    std::string kids = svctest::readFile("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) +
                                         "/children");
    return (pid_t)atol(kids.c_str());
}

bool stopped(pid_t pid) {
    std::string st = svctest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = st.rfind(')');
    return paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'T';
}

bool echoOn(const std::string& sttyG) {
    // stty -g: input, output, control and local flags in hex, then the rest.
    size_t a = sttyG.find(':');
    size_t b = a == std::string::npos ? a : sttyG.find(':', a + 1);
    size_t c = b == std::string::npos ? b : sttyG.find(':', b + 1);
    if (c == std::string::npos) return false;
    return (strtoul(sttyG.c_str() + c + 1, nullptr, 16) & ECHO) != 0;
}

// A password of n letters and digits, so that where it was cut shows.
std::string longText(size_t n) {
    const char set[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += set[(i * 7 + i / 62) % 62];
    return s;
}

class SvcPrompt : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (lab::Lab::haveRoot()) g_lab = svctest::startSuiteLab("svc-prompt", {"alice"}, true, false, &g_work);
    }
    static void TearDownTestSuite() { svctest::endSuiteLab(g_lab, g_work); }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, g_lab) << "lab, PKI or install failed";
        ASSERT_TRUE(m_gw.start(l(), g_work));
    }
    void TearDown() override { m_gw.stop(); }
    lab::Lab& l() { return *g_lab; }
    lab::Lab::User alice() { return l().user("alice"); }

    // The gateway's record lines so far.
    std::vector<std::string> records() {
        std::vector<std::string> r;
        std::istringstream s(svctest::readFile(g_work + "/gateway.jsonl"));
        std::string line;
        while (std::getline(s, line))
            if (!line.empty()) r.push_back(line);
        return r;
    }
    // The passwords of the sign-in forms the gateway received after record `from`.
    std::vector<std::string> passwordsSent(size_t from) {
        std::vector<std::string> r;
        std::vector<std::string> all = records();
        for (size_t i = from; i < all.size(); ++i) {
            const std::string& rec = all[i];
            if (rec.find("\"kind\": \"request\"") == std::string::npos || rec.find("login.cgi") == std::string::npos)
                continue;
            size_t at = rec.find("password=");
            if (at == std::string::npos) continue;
            at += 9;
            r.push_back(rec.substr(at, rec.find_first_of("&\"", at) - at));
        }
        return r;
    }

    // In the client: bash at a pseudo-terminal, run by alice, runs the
    // program with args, then reads one line from the terminal. drive()
    // works the prompts (given the shell and the program); then the marker
    // is typed once the shell waits for it. False when a step did not come.
    bool atTerminal(const std::string& args, bool hangUpIgnored, const std::string& marker,
                    const std::function<bool(Proc&, pid_t)>& drive, Outcome* o) {
        const lab::Lab::User a = alice();
        std::string script = "printf '\\nbefore:%s\\n' \"$(stty -g)\"; " + std::string(svctest::kInstalled) + args +
                             "; printf '\\nrc:%s\\n' \"$?\"; printf 'after:%s\\n' \"$(stty -g)\"; printf "
                             "'ready:\\n'; IFS= read -r x; printf '\\ngot:[%s]\\n' \"$x\"";
        Proc p;
        p.errorToPipe();
        bool ok = p.startArgv({"/usr/bin/setpriv", "--reuid=" + std::to_string(a.uid),
                               "--regid=" + std::to_string(a.gid), "--init-groups", "/bin/bash", "-c", script},
                              true, [hangUpIgnored] {
                                  // Whatever the test's caller ignores (a run under nohup).
                                  for (int s : {SIGINT, SIGQUIT, SIGTERM}) signal(s, SIG_DFL);
                                  signal(SIGHUP, hangUpIgnored ? SIG_IGN : SIG_DFL);
                              });
        if (!ok || !p.waitFor("VPN Password: ", 60)) {
            ADD_FAILURE() << "no prompt: " << p.out() << p.err();
            return false;
        }
        pid_t prog = shellChild(p.pid());
        if (prog <= 0) {
            ADD_FAILURE() << "no program under the shell";
            return false;
        }
        bool done = drive(p, prog) && p.waitFor("ready:", 60);
        if (done) {
            p.send(marker + "\n");
            done = p.waitFor("got:[", 15) && p.wait(15) == 0;
        }
        o->text = p.out() + p.err();
        o->before = lineValue(p.out(), "before");
        o->after = lineValue(p.out(), "after");
        std::string rc = lineValue(p.out(), "rc");
        o->rc = rc.empty() ? -1 : atoi(rc.c_str());
        size_t g = p.out().find("\ngot:[");
        size_t e = g == std::string::npos ? g : p.out().find("]\r\n", g);
        o->got = e == std::string::npos ? "(nothing)" : p.out().substr(g + 6, e - g - 6);
        if (!done) {
            ADD_FAILURE() << "the shell did not get through: " << p.out() << p.err();
            // A program still at its prompt goes with the shell.
            if (kill(prog, 0) == 0 && shellChild(p.pid()) == prog) kill(prog, SIGKILL);
        }
        return done;
    }

    // One row: at "VPN Password: ", or past it at "Proxy Password: " (the
    // program run with -I), act(); then check() what the shell printed.
    void atPrompt(bool proxy, const std::string& marker, const std::function<bool(Proc&, pid_t)>& act,
                  const std::function<void(const Outcome&)>& check) {
        EXPECT_EQ(0, l().runInClient(
                         [&]() -> int {
                             Outcome o;
                             atTerminal(std::string(kClientArgs) + (proxy ? " -I" : ""), false, marker,
                                        [&](Proc& p, pid_t prog) {
                                            if (proxy) {
                                                p.send("wrong\n");
                                                if (!p.waitFor("Proxy Password: ", 60)) return false;
                                            }
                                            return act(p, prog);
                                        },
                                        &o);
                             check(o);
                             return 0;
                         },
                         ROW_SECS));
    }

    svctest::LabGateway m_gw;
};

enum class Stop { CtrlC, Term, Quit, HangUp };

struct StopRow {
    const char* name;
    Stop how;
    bool proxy;  // at "Proxy Password: " (after "VPN Password: " was answered)
};

void sendStop(Proc& p, pid_t prog, Stop how) {
    switch (how) {
    case Stop::CtrlC: p.send("\x03"); break;
    case Stop::Term: kill(prog, SIGTERM); break;
    case Stop::Quit: kill(prog, SIGQUIT); break;
    case Stop::HangUp: kill(prog, SIGHUP); break;
    }
}

// Ctrl-C (the terminal's), SIGTERM, SIGQUIT and SIGHUP at either prompt end
// the program with status 1 and the terminal's settings as before, and the
// gateway sees nothing; the shell after it reads only the line typed later.
// Last, with the hang-up ignored as under nohup, it stays ignored at both
// prompts and the typed passwords go on to the gateway, which records them:
// so the empty records of the rows before are the program's doing.
TEST_F(SvcPrompt, StopSignalEndsEitherPromptWithTerminalRestored) {
    const StopRow rows[] = {
        {"Ctrl-C at VPN", Stop::CtrlC, false},        {"SIGTERM at VPN", Stop::Term, false},
        {"SIGQUIT at VPN", Stop::Quit, false},        {"SIGHUP at VPN", Stop::HangUp, false},
        {"Ctrl-C at proxy", Stop::CtrlC, true},       {"SIGTERM at proxy", Stop::Term, true},
        {"SIGQUIT at proxy", Stop::Quit, true},       {"SIGHUP at proxy", Stop::HangUp, true},
    };
    int n = 0;
    for (const StopRow& r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = records().size();
        std::string marker = "marker-" + std::to_string(++n);
        atPrompt(
            r.proxy, marker,
            [&](Proc& p, pid_t prog) {
                sendStop(p, prog, r.how);
                return true;
            },
            [&](const Outcome& o) {
                EXPECT_EQ(1, o.rc);
                EXPECT_TRUE(echoOn(o.before)) << o.before;
                EXPECT_EQ(o.before, o.after);
                EXPECT_EQ(marker, o.got);
            });
        std::vector<std::string> recs = records();
        EXPECT_EQ(from, recs.size()) << "the gateway heard from the program: " << recs.back();
    }

    SCOPED_TRACE("SIGHUP ignored at both prompts");
    size_t from = records().size();
    EXPECT_EQ(0, l().runInClient(
                     [&]() -> int {
                         Outcome o;
                         atTerminal(std::string(kClientArgs) + " -I", true, "marker-last",
                                    [&](Proc& p, pid_t prog) {
                                        // An ignored signal is dropped when sent.
                                        kill(prog, SIGHUP);
                                        p.send("wrong\n");
                                        if (!p.waitFor("Proxy Password: ", 60)) return false;
                                        kill(prog, SIGHUP);
                                        p.send("proxypass\n");
                                        return true;
                                    },
                                    &o);
                         // The sign-in went on and failed.
                         EXPECT_EQ(4, o.rc);
                         EXPECT_EQ(o.before, o.after);
                         EXPECT_EQ("marker-last", o.got);
                         return 0;
                     },
                     ROW_SECS));
    EXPECT_EQ(std::vector<std::string>{"wrong"}, passwordsSent(from));
}

struct LineRow {
    const char* name;
    bool proxy;
    std::string typed;   // at the prompt, as one write to the terminal
    int rc;              // 1 refused, 4 sent (and refused by the gateway)
    std::string sent;    // the password the gateway gets ("" none)
};

// The whole line typed at a prompt is taken: a password of the longest
// length goes whole, a longer one is refused with a message and status 1 and
// never sent cut, and text pasted with the line after its end is dropped;
// the shell after the program reads only the line typed once it has ended.
TEST_F(SvcPrompt, WholeLineTakenAndOverlongRefused) {
    const std::string longest = longText(1024);
    const std::string over = longText(1025);
    const std::string huge = longText(10000);
    const LineRow rows[] = {
        {"1024 characters", false, longest + "\n", 4, longest},
        {"1025 characters", false, over + "\n", 1, ""},
        {"10000 characters", false, huge + "\n", 1, ""},
        {"10000 characters at proxy", true, huge + "\n", 1, ""},
        {"two lines pasted at once", false, "wrong\nleftover\n", 4, "wrong"},
    };
    int n = 0;
    for (const LineRow& r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = records().size();
        std::string marker = "marker-" + std::to_string(++n);
        atPrompt(
            r.proxy, marker,
            [&](Proc& p, pid_t prog) {
                if (r.typed.find('\n') + 1 == r.typed.size()) {
                    p.send(r.typed);
                    return true;
                }
                // Both lines wait in the terminal before the program reads the first.
                kill(prog, SIGSTOP);
                long end = svctest::nowMs() + 15000;
                while (!stopped(prog) && svctest::nowMs() < end) usleep(10000);
                std::string tty = "/proc/" + std::to_string(prog) + "/fd/0";
                int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
                p.send(r.typed);
                int queued = 0;
                while (fd >= 0 && ioctl(fd, FIONREAD, &queued) == 0 && queued < (int)r.typed.size() &&
                       svctest::nowMs() < end)
                    usleep(10000);
                EXPECT_EQ((int)r.typed.size(), queued);
                if (fd >= 0) close(fd);
                kill(prog, SIGCONT);
                return true;
            },
            [&](const Outcome& o) {
                EXPECT_EQ(r.rc, o.rc);
                bool refused = o.text.find("The password is longer than 1024 characters.") != std::string::npos;
                EXPECT_EQ(r.sent.empty(), refused);
                EXPECT_EQ(o.before, o.after);
                EXPECT_EQ(marker, o.got.substr(0, 200));
            });
        std::vector<std::string> sent = passwordsSent(from);
        if (r.sent.empty()) {
            std::vector<std::string> recs = records();
            EXPECT_EQ(from, recs.size()) << "the gateway heard from the program: " << recs.back().substr(0, 400);
        } else {
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(r.sent.size(), sent[0].size());
            EXPECT_TRUE(r.sent == sent[0]);
        }
    }
}

}  // namespace
