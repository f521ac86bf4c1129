// The password prompts of the installed program, run by a test user at a
// pseudo-terminal from a shell that reads the terminal after it: a stop
// signal at either prompt ends the program with the terminal as it was and
// nothing sent to the test gateway, and the whole line typed at a prompt is
// taken (an over-long one, or one holding a NUL, CR or LF, refused), so the
// shell reads only what is typed after the program has ended. Under an
// interactive shell's job control, a prompt stopped with Ctrl-Z shows again
// with echo off once brought back, and one stopped or in the background
// ends at a stop signal.
// Part of a line typed before a signal from elsewhere, a key or a timeout
// never reaches the shell either; and a terminal on standard input that is
// not the program's controlling one is refused, no prompt shown, with a
// message that names what works.
// Each of the 19 rows at a terminal or from a pipe runs within ROW_SECS (its
// own waits add up to 225 s), each of the 25 rows in an interactive shell
// within JOB_ROW_SECS (their waits add up to 270 s at most); the lab's
// set-up and four gateway starts take at most about 620 s more.
// TIMEOUT: 12700
#include <sys/ioctl.h>

#include "tests/kyvelsvc/PromptShell.h"

using namespace prompttest;

namespace {

const int ROW_SECS = 240;
const int JOB_ROW_SECS = 300;

// What the shell around the program printed.
struct Outcome {
    std::string before, after;  // stty -g around the program
    int rc = -1;                // the program's exit status
    std::string got;            // what the shell's read took afterwards
    std::string text;           // all the output
};

// A password of n letters and digits, so that where it was cut shows.
std::string longText(size_t n) {
    const char set[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += set[(i * 7 + i / 62) % 62];
    return s;
}

// How a row works the job at its prompt.
enum class Job {
    CtrlZFg,      // Ctrl-Z, then fg
    StopFg,       // SIGSTOP from another terminal, then fg
    CtrlZBgFg,    // Ctrl-Z, bg, then fg
    Background,   // started with &, then kill
    CtrlZKill,    // Ctrl-Z, then kill
    CtrlZBgKill,  // Ctrl-Z, bg, then kill
};

struct JobRow {
    const char* name;
    Job how;
    bool proxy;        // at "Proxy Password: " (after "VPN Password: " was answered)
    const char* kill;  // the shell's command line that kills the job
};

class SvcPrompt : public PromptLab {
public:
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

    // One job-control row in alice's interactive shell: early is typed at the
    // prompt before Ctrl-Z, typed is the password typed after fg.
    void underJobControl(const JobRow& r, const std::string& early, const std::string& typed) {
        int rc = l().runInClient(
            [&]() -> int {
                JobShell sh;
                pid_t prog = 0;
                bool fg = r.how == Job::CtrlZFg || r.how == Job::CtrlZBgFg || r.how == Job::StopFg;
                const std::string prompt = r.proxy ? "Proxy Password: " : "VPN Password: ";
                auto steps = [&]() -> bool {
                    if (!sh.start(alice()) || !sh.command("printf '\\nbefore:%s\\n' \"$(stty -g)\"")) return false;
                    std::string cmd = std::string(svctest::kInstalled) + kClientArgs + (r.proxy ? " -I" : "");
                    if (r.how == Job::Background) {
                        // Started in the background, it stops at the terminal.
                        if (!sh.command(cmd + " &")) return false;
                        prog = shellChild(sh.p.pid());
                        return prog > 0 && waitUntil([&] { return stopped(prog); }, 20);
                    }
                    sh.type(cmd + "\n");
                    if (!sh.next("VPN Password: ", 40)) return false;
                    if (r.proxy) {
                        sh.type("wrong\n");
                        if (!sh.next("Proxy Password: ", 20)) return false;
                    }
                    prog = shellChild(sh.p.pid());
                    // Ctrl-Z after some typing (or a SIGSTOP that the program cannot
                    // catch): the job stops, the shell has the terminal.
                    // (Typed before a SIGSTOP, text would stay in the terminal's
                    // queue for the shell to read: no program can help that.)
                    if (r.how == Job::StopFg) {
                        if (prog > 0) kill(prog, SIGSTOP);
                    } else {
                        sh.type(early + "\x1a");
                    }
                    if (prog <= 0 || !sh.next(kShellPrompt, 15) || !waitUntil([&] { return stopped(prog); }, 15))
                        return false;
                    if (r.how == Job::CtrlZBgFg || r.how == Job::CtrlZBgKill) {
                        // Continued in the background, it stops at the terminal again.
                        if (!sh.command("bg")) return false;
                        EXPECT_TRUE(waitUntil([&] { return stopped(prog); }, 15))
                            << "runs in the background: " << procState(prog);
                    }
                    return true;
                };
                auto then = [&]() -> bool {
                    if (fg) {
                        // In the foreground again: the prompt shows again, echo off,
                        // and takes what is typed from now on.
                        sh.type("fg\n");
                        EXPECT_TRUE(sh.next(prompt, 20)) << "the prompt did not show again";
                        EXPECT_EQ(0, terminalEcho(prog)) << "echo is on at the prompt";
                        sh.type(typed + "\n");
                        if (!sh.next(kShellPrompt, 45) || !sh.command("printf '\\nrc:%s\\n' \"$?\"")) return false;
                        EXPECT_EQ("4", lineValue(sh.p.out(), "rc"));
                    } else {
                        // A stop signal ends it at once, with status 1.
                        size_t from = sh.p.out().size();
                        if (!sh.command(r.kill)) return false;
                        EXPECT_TRUE(waitUntil([&] { return ended(prog); }, 20))
                            << "still there, state " << procState(prog);
                        // Bash loses a SIGCHLD that comes while it prints job
                        // notices, as it does right after killing a stopped job,
                        // and shows the job as last seen until it next waits for
                        // a child: an outside command makes it wait and reap.
                        bool exited = false;
                        for (long end = svctest::nowMs() + 20000; !exited && svctest::nowMs() < end;) {
                            if (!sh.command("/bin/true; jobs")) return false;
                            exited = sh.p.out().find("Exit 1", from) != std::string::npos;
                        }
                        EXPECT_TRUE(exited) << sh.p.out().substr(from);
                    }
                    return sh.command("printf '\\nafter:%s\\n' \"$(stty -g)\"");
                };
                if (!steps() || !then()) ADD_FAILURE() << "a step did not come: " << sh.p.out();
                // A program left stopped goes with its shell.
                if (prog > 0 && !ended(prog)) kill(prog, SIGKILL);
                sh.endWithTerminalAsBefore();
                // Nothing typed at the prompt showed, nor reached the shell.
                EXPECT_EQ(std::string::npos, sh.p.out().find(typed)) << sh.p.out();
                if (r.how != Job::StopFg) {
                    EXPECT_EQ(std::string::npos, sh.p.out().find(early)) << sh.p.out();
                }
                return 0;
            },
            JOB_ROW_SECS);
        EXPECT_EQ(0, rc) << "the row's child failed or ran out of time";
    }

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

    // Under an interactive shell's job control: Ctrl-Z leaves the terminal
    // as it was, and brought back with fg the prompt shows again with echo
    // off and takes only what is typed then (to the gateway: the sign-in
    // fails, status 4); stopped or in the background, a stop signal ends it
    // with status 1 and nothing sent.
    const JobRow jobRows[] = {
        {"Ctrl-Z, fg at VPN", Job::CtrlZFg, false, ""},
        {"Ctrl-Z, fg at proxy", Job::CtrlZFg, true, ""},
        {"Ctrl-Z, bg, fg at VPN", Job::CtrlZBgFg, false, ""},
        {"kill -STOP, fg at VPN", Job::StopFg, false, ""},
        {"&, kill at VPN", Job::Background, false, "kill %1"},
        {"&, kill -HUP at VPN", Job::Background, false, "kill -HUP %1"},
        {"Ctrl-Z, kill at VPN", Job::CtrlZKill, false, "kill %1"},
        // The shell continues a stopped job only for SIGTERM and SIGHUP.
        {"Ctrl-Z, kill -INT, bg at proxy", Job::CtrlZKill, true, "kill -INT %1; bg"},
        {"Ctrl-Z, bg, kill at proxy", Job::CtrlZBgKill, true, "kill %1"},
    };
    for (const JobRow& r : jobRows) {
        SCOPED_TRACE(r.name);
        size_t before = records().size();
        std::string typed = "TYPEDPW" + std::to_string(++n);
        underJobControl(r, "EARLY" + std::to_string(n), typed);
        std::vector<std::string> sent = passwordsSent(before);
        if (r.how == Job::CtrlZFg || r.how == Job::CtrlZBgFg || r.how == Job::StopFg)
            EXPECT_EQ(std::vector<std::string>{r.proxy ? "wrong" : typed}, sent);
        else EXPECT_EQ(before, records().size()) << "the gateway heard from the program: " << records().back();
    }
}

// How a row's text reaches the program.
enum class Input {
    Typed,   // one write to the terminal
    Queued,  // written while the program is stopped, so that all of it waits in the terminal
    Pipe,    // standard input a pipe (left open)
    Zero,    // standard input /dev/zero (no line feed ever)
};

const char kLongMessage[] = "The password is longer than 1024 characters.";
const char kBadMessage[] = "The password holds a NUL, CR or LF character.";

struct LineRow {
    const char* name;
    bool proxy;
    std::string typed;    // at the prompt
    int rc;               // 1 refused, 4 sent (and refused by the gateway)
    std::string sent;     // the password the gateway gets ("" none)
    const char* refusal;  // the message of a refused line
    Input input = Input::Typed;
};

// The program's arguments, with -I for the proxy's prompt.
std::vector<std::string> clientArgv(bool proxy) {
    std::vector<std::string> v;
    std::istringstream words(kClientArgs);
    std::string w;
    while (words >> w) v.push_back(w);
    if (proxy) v.push_back("-I");
    return v;
}

// The whole line typed at a prompt is taken: a password of the longest
// length goes whole, a longer one, or one holding a NUL, CR or LF (typed
// with Ctrl-V, or a CR LF line end from a pipe), is refused with a message
// and status 1 and never sent cut, input that never ends its line is refused
// at the limit, and text pasted with the line after its end is dropped; the
// shell after the program reads only the line typed once it has ended. A
// line from a pipe, with no terminal at all, is taken as from a terminal.
TEST_F(SvcPrompt, WholeLineTakenAndOverlongRefused) {
    const std::string longest = longText(1024);
    const std::string over = longText(1025);
    const std::string huge = longText(10000);
    const LineRow rows[] = {
        {"1024 characters", false, longest + "\n", 4, longest, nullptr},
        {"1025 characters", false, over + "\n", 1, "", kLongMessage},
        {"10000 characters", false, huge + "\n", 1, "", kLongMessage},
        {"10000 characters at proxy", true, huge + "\n", 1, "", kLongMessage},
        {"two lines pasted at once", false, "wrong\nleftover\n", 4, "wrong", nullptr, Input::Queued},
        {"a NUL byte", false, std::string("sec\0ret\n", 8), 1, "", kBadMessage},
        {"a line feed typed with Ctrl-V Ctrl-J", false, "sec\x16\nret\n", 1, "", kBadMessage},
        {"a line from a pipe", false, "wrong\n", 4, "wrong", nullptr, Input::Pipe},
        {"CR LF from a pipe", false, "wrong\r\n", 1, "", kBadMessage, Input::Pipe},
        {"no line feed from /dev/zero", false, "", 1, "", kLongMessage, Input::Zero},
    };
    int n = 0;
    for (const LineRow& r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = records().size();
        std::string marker = "marker-" + std::to_string(++n);
        auto refusedAsAsked = [&](int rc, const std::string& text) {
            EXPECT_EQ(r.rc, rc);
            for (const char* m : {kLongMessage, kBadMessage})
                EXPECT_EQ(r.refusal == m, text.find(m) != std::string::npos) << m;
        };
        if (r.input == Input::Pipe || r.input == Input::Zero) {
            int rc = l().runInClient(
                [&]() -> int {
                    Proc p;
                    bool zero = r.input == Input::Zero;
                    if (!p.start(alice(), clientArgv(r.proxy), false, [zero] {
                            int fd = zero ? open("/dev/zero", O_RDONLY) : -1;
                            if (fd >= 0) dup2(fd, 0);
                        })) {
                        ADD_FAILURE() << "not started";
                        return 0;
                    }
                    p.send(r.typed);
                    int rc = p.wait(60);
                    refusedAsAsked(rc, p.out() + p.err());
                    return 0;
                },
                ROW_SECS);
            EXPECT_EQ(0, rc) << "the row's child failed or ran out of time";
        } else {
            atPrompt(
                r.proxy, marker,
                [&](Proc& p, pid_t prog) {
                    if (r.input == Input::Typed) {
                        p.send(r.typed);
                        return true;
                    }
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
                    refusedAsAsked(o.rc, o.text);
                    EXPECT_EQ(o.before, o.after);
                    EXPECT_EQ(marker, o.got.substr(0, 200));
                });
        }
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

// How a row ends or stops the prompt once part of a line was typed at it.
enum class Cut {
    Kill,     // the signal sent from elsewhere
    Keys,     // keys typed at the terminal
    TimeOut,  // timeout --foreground running out
};

struct HalfRow {
    const char* name;
    bool proxy;  // at "Proxy Password: " (after "VPN Password: " was answered)
    Cut how;
    int sig;           // Cut::Kill
    const char* keys;  // Cut::Keys
    const char* rc;    // $? in the shell afterwards
    bool stops;        // the job stops (ended afterwards with kill %1)
};

// Part of a password typed at either prompt without Enter, then the prompt
// ended or stopped by a signal from elsewhere, a key or a timeout running
// out, in alice's interactive shell under stty noflsh (so the terminal
// itself drops nothing): the typed part never reaches the shell, neither as
// a command nor in its history; the terminal is as before and the gateway
// hears nothing.
TEST_F(SvcPrompt, PartLineTypedNeverReachesShell) {
    const HalfRow rows[] = {
        {"kill -TERM at VPN", false, Cut::Kill, SIGTERM, nullptr, "1", false},
        {"kill -TERM at proxy", true, Cut::Kill, SIGTERM, nullptr, "1", false},
        {"kill -TSTP at VPN", false, Cut::Kill, SIGTSTP, nullptr, "148", true},
        {"kill -TSTP at proxy", true, Cut::Kill, SIGTSTP, nullptr, "148", true},
        {"kill -TTIN at VPN", false, Cut::Kill, SIGTTIN, nullptr, "149", true},
        {"kill -HUP at VPN", false, Cut::Kill, SIGHUP, nullptr, "1", false},
        {"kill -QUIT at VPN", false, Cut::Kill, SIGQUIT, nullptr, "1", false},
        {"kill -INT at VPN", false, Cut::Kill, SIGINT, nullptr, "1", false},
        {"Ctrl-C at VPN", false, Cut::Keys, 0, "\x03", "1", false},
        {"Ctrl-C at proxy", true, Cut::Keys, 0, "\x03", "1", false},
        {"Ctrl-Z at VPN", false, Cut::Keys, 0, "\x1a", "148", true},
        {"timeout --foreground running out at VPN", false, Cut::TimeOut, 0, nullptr, "124", false},
    };
    int n = 0;
    for (const HalfRow& r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = records().size();
        const std::string half = "HALFPW" + std::to_string(++n);
        int rc = l().runInClient(
            [&]() -> int {
                JobShell sh;
                pid_t outer = 0, prog = 0;
                auto steps = [&]() -> bool {
                    if (!sh.start(alice()) || !sh.command("stty noflsh") ||
                        !sh.command("printf '\\nbefore:%s\\n' \"$(stty -g)\""))
                        return false;
                    std::string cmd = std::string(r.how == Cut::TimeOut ? "timeout --foreground 3600 " : "") +
                                      svctest::kInstalled + kClientArgs + (r.proxy ? " -I" : "");
                    sh.type(cmd + "\n");
                    if (!sh.next("VPN Password: ", 40)) return false;
                    if (r.proxy) {
                        sh.type("wrong\n");
                        if (!sh.next("Proxy Password: ", 20)) return false;
                    }
                    outer = prog = shellChild(sh.p.pid());
                    if (r.how == Cut::TimeOut && outer > 0) prog = shellChild(outer);
                    if (prog <= 0) return false;
                    sh.type(half);
                    // The terminal holds the typed part before the signal comes.
                    terminalTookIn(prog);
                    switch (r.how) {
                    case Cut::Kill: kill(prog, r.sig); break;
                    case Cut::Keys: sh.p.send(r.keys); break;
                    // To timeout, SIGALRM is its time running out.
                    case Cut::TimeOut: kill(outer, SIGALRM); break;
                    }
                    if (!sh.next(kShellPrompt, 30)) return false;
                    // The shell's next line is its own, and so is its history.
                    if (!sh.command("printf '\\nnext:%s\\n' \"$?\"") || !sh.command("history 3")) return false;
                    EXPECT_EQ(r.rc, lineValue(sh.p.out(), "next"));
                    if (r.stops) {
                        EXPECT_TRUE(waitUntil([&] { return stopped(prog); }, 15)) << "state " << procState(prog);
                        if (!sh.command("kill %1")) return false;
                        EXPECT_TRUE(waitUntil([&] { return ended(prog); }, 20)) << "state " << procState(prog);
                    }
                    return sh.command("printf '\\nafter:%s\\n' \"$(stty -g)\"");
                };
                if (!steps()) ADD_FAILURE() << "a step did not come: " << sh.p.out();
                for (pid_t p : {prog, outer})
                    if (p > 0 && !ended(p)) kill(p, SIGKILL);
                sh.type("exit\n");
                sh.p.wait(10);
                std::string before = lineValue(sh.p.out(), "before");
                EXPECT_FALSE(before.empty());
                EXPECT_EQ(before, lineValue(sh.p.out(), "after"));
                EXPECT_EQ(std::string::npos, sh.p.out().find(half)) << sh.p.out();
                return 0;
            },
            JOB_ROW_SECS);
        EXPECT_EQ(0, rc) << "the row's child failed or ran out of time";
        std::vector<std::string> recs = records();
        EXPECT_EQ(from, recs.size()) << "the gateway heard from the program: " << recs.back();
    }
}

const char kNotControlling[] =
    "Standard input is not the controlling terminal of this program; the password is not read from it.";
const char kWhatWorks[] =
    "Run it at your own terminal or with su --pty, or give the password on standard input from a pipe or a file.";

struct ElsewhereRow {
    const char* name;
    bool root;          // root's interactive shell, else alice's
    const char* start;  // the command line in front of the program
    const char* args;   // the program's arguments after the sign-in ones
    const char* end;    // the command line after them
    const char* typed;  // typed at the prompt, which takes it (nullptr: refused)
};

// Started from alice's interactive shell in a session of its own (setsid -w),
// or by root's su - alice -c (which makes one), so that standard input is a
// terminal but not its controlling one, either prompt refuses at once with a
// message that names what works and status 1, showing no prompt and leaving
// the terminal as it was; the shell's next line runs as its command and the
// gateway hears nothing. Through su --pty, which gives her session a
// terminal of its own, the prompt takes the password typed.
TEST_F(SvcPrompt, TerminalNotControllingRefusedSayingWhatWorks) {
    const ElsewhereRow rows[] = {
        {"setsid at VPN", false, "setsid -w ", " -C", "", nullptr},
        {"setsid at proxy", false, "setsid -w ", " -p wrong -I -C", "", nullptr},
        {"su - alice -c at VPN", true, "su - alice -c '", " -C", "'", nullptr},
        {"su --pty - alice -c at VPN", true, "su --pty - alice -c '", " -C", "'", "PTYPW"},
    };
    for (const ElsewhereRow& r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = records().size();
        int rc = l().runInClient(
            [&]() -> int {
                JobShell sh;
                pid_t outer = 0, prog = 0;
                auto steps = [&]() -> bool {
                    if (!(r.root ? sh.startAsRoot() : sh.start(alice())) ||
                        !sh.command("printf '\\nbefore:%s\\n' \"$(stty -g)\""))
                        return false;
                    size_t at = sh.p.out().size();
                    sh.type(r.start + std::string(svctest::kInstalled) + kClientArgs + r.args + r.end +
                            "; printf '\\nrc:%s\\n' \"$?\"\n");
                    if (r.typed) {
                        if (!sh.next("VPN Password: ", 60)) return false;
                        sh.p.send(std::string(r.typed) + "\n");
                    }
                    if (!sh.next(kShellPrompt, 60)) {
                        ADD_FAILURE() << "the shell did not come back: " << sh.p.out().substr(at);
                        // Ends setsid or su only; its child is ended below.
                        outer = shellChild(sh.p.pid());
                        if (outer > 0) prog = shellChild(outer);
                        sh.type("\x03");
                        if (!sh.next(kShellPrompt, 15)) return false;
                    }
                    std::string said = sh.p.out().substr(at);
                    EXPECT_EQ(r.typed ? "4" : "1", lineValue(said, "rc")) << said;
                    EXPECT_EQ(!r.typed, said.find(kNotControlling) != std::string::npos) << said;
                    EXPECT_EQ(!r.typed, said.find(kWhatWorks) != std::string::npos) << said;
                    EXPECT_EQ(!r.typed, said.find("Password: ") == std::string::npos) << said;
                    if (r.typed) {
                        EXPECT_EQ(std::string::npos, said.find(r.typed)) << said;
                    }
                    if (!sh.command("printf '\\nnext:%s\\n' shell-line")) return false;
                    EXPECT_EQ("shell-line", lineValue(sh.p.out(), "next"));
                    return sh.command("printf '\\nafter:%s\\n' \"$(stty -g)\"");
                };
                if (!steps()) ADD_FAILURE() << "a step did not come: " << sh.p.out();
                for (pid_t p : {prog, outer})
                    if (p > 0 && !ended(p)) kill(p, SIGKILL);
                sh.endWithTerminalAsBefore();
                return 0;
            },
            JOB_ROW_SECS);
        EXPECT_EQ(0, rc) << "the row's child failed or ran out of time";
        std::vector<std::string> sent = passwordsSent(from);
        if (r.typed) {
            EXPECT_EQ(std::vector<std::string>{r.typed}, sent);
        } else {
            std::vector<std::string> recs = records();
            EXPECT_EQ(from, recs.size()) << "the gateway heard from the program: " << recs.back();
        }
    }
}

}  // namespace
