// How the password prompt of the installed program ends, run by the test
// user alice from her interactive bash at a pseudo-terminal: standard input
// that ends (or cannot be read) before a password line gets a message that
// says so and status 1, while a password from a pipe or a file is taken; and
// a prompt sent to the background writes nothing more to the terminal, whose
// screen after the shell's prompt holds only what the shell wrote.
// Each of the 14 rows, and the README's recipe, runs within ROW_SECS (its own
// waits add up to 280 s at most); the lab's set-up and three gateway starts
// take at most about 400 s.
// TIMEOUT: 4900
#include <regex>

#include "tests/kyvelsvc/PromptShell.h"

using namespace prompttest;

namespace {

const int ROW_SECS = 300;

// The messages' start, whatever made standard input end.
const char kNoPassword[] = "No password was given: standard input";
const char kInputEnded[] = "No password was given: standard input ended.";
const char kNotReadable[] = "No password was given: standard input is not open for reading.";

class SvcPromptEnd : public PromptLab {};

// The program the shell runs (in a pipeline, the one that is kyvelsvc).
pid_t programUnder(pid_t shell) {
    for (pid_t kid : childrenOf(shell))
        if (svctest::readFile("/proc/" + std::to_string(kid) + "/comm") == "kyvelsvc\n") return kid;
    return 0;
}

// Every process the shell started runs its own program by now: one still
// in the shell's code would let a Ctrl-Z pass, and its job never stop.
bool allStarted(pid_t shell) {
    for (pid_t kid : childrenOf(shell))
        if (svctest::readFile("/proc/" + std::to_string(kid) + "/comm") == "bash\n") return false;
    return true;
}

// Waiting for input in its poll (the program is built as this test is).
bool waitsForInput(pid_t prog) {
    if (procState(prog) != 'S') return false;
    long nr = atol(svctest::readFile("/proc/" + std::to_string(prog) + "/syscall").c_str());
#ifdef SYS_ppoll_time64
    if (nr == SYS_ppoll_time64) return true;
#endif
    return nr == SYS_ppoll;
}

// How often the process was switched out: a stopped one is not, so a
// change shows that it ran in between.
long switches(pid_t pid) {
    std::istringstream s(svctest::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    long n = 0;
    while (std::getline(s, line))
        if (line.find("ctxt_switches:") != std::string::npos) n += atol(line.c_str() + line.find(':') + 1);
    return n;
}

struct EndRow {
    const char* name;
    std::string line;    // the shell's command line, run in a new folder of her own
    const char* prompt;  // where keys are typed
    const char* keys;    // (nullptr: nothing)
    const char* rc;      // $? afterwards
    const char* said;    // the message on the screen or in nohup.out (nullptr: none)
    const char* sent;    // the password the gateway gets (nullptr: nothing heard)
    bool nohupOut;       // the message is looked for in nohup.out
};

// Standard input that ends before a password line: from /dev/null at either
// prompt, by Ctrl-D at the terminal, or cut off by nohup (which sends the
// prompt and its message to nohup.out): the program says no password was
// given and ends with status 1, the gateway hearing nothing. A password from
// a pipe (its last line without a line feed) or from a file only she can
// read (written as the README says, and under nohup too) is taken as
// before.
TEST_F(SvcPromptEnd, NoPasswordSaysWhy) {
    const std::string prog = std::string(svctest::kInstalled) + kClientArgs;
    const EndRow rows[] = {
        {"< /dev/null at VPN", prog + " < /dev/null", nullptr, nullptr, "1", kInputEnded, nullptr, false},
        {"< /dev/null at proxy", prog + " -p wrong -I < /dev/null", nullptr, nullptr, "1", kInputEnded, nullptr,
         false},
        {"Ctrl-D at the terminal", prog, "VPN Password: ", "\x04", "1", kInputEnded, nullptr, false},
        // nohup reopens standard input for writing only.
        {"nohup at the terminal", "nohup " + prog, nullptr, nullptr, "1", kNotReadable, nullptr, true},
        {"a last line without its line feed from a pipe", "printf wrong | " + prog, nullptr, nullptr, "4", nullptr,
         "wrong", false},
        {"a line from a file only she can read",
         "(umask 077; IFS= read -rs -p 'Password: ' pw && printf '%s\\n' \"$pw\" > ~/.kyvel-pw) && " + prog +
             " < ~/.kyvel-pw",
         "Password: ", "wrong\n", "4", nullptr, "wrong", false},
        {"nohup with a line from a file",
         "(umask 077; printf 'wrong\\n' > ~/.kyvel-pw) && nohup " + prog + " < ~/.kyvel-pw", nullptr, nullptr, "4",
         nullptr, "wrong", true},
    };
    for (const EndRow& r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = records().size();
        int rc = l().runInClient(
            [&]() -> int {
                JobShell sh;
                auto steps = [&]() -> bool {
                    if (!sh.start(alice()) || !sh.command("cd \"$(mktemp -d)\"")) return false;
                    size_t at = sh.p.out().size();
                    sh.type(r.line + "; printf '\\nrc:%s\\n' \"$?\"" +
                            (r.nohupOut ? "; printf '\\nnohup.out:%s\\n' \"$(tr '\\n' '|' < nohup.out)\"" : "") + "\n");
                    if (r.keys) {
                        // Past the echo of the command line.
                        if (!sh.next("\r\n", 15) || !sh.next(r.prompt, 40)) return false;
                        sh.p.send(r.keys);
                    }
                    if (!sh.next("\nrc:", 60) || !sh.next(kShellPrompt, 30)) return false;
                    std::string said = sh.p.out().substr(at);
                    EXPECT_EQ(r.rc, lineValue(said, "rc")) << said;
                    std::string where = r.nohupOut ? lineValue(said, "nohup.out") : said;
                    if (r.said) {
                        EXPECT_NE(std::string::npos, where.find(r.said)) << said;
                    } else {
                        EXPECT_EQ(std::string::npos, where.find(kNoPassword)) << said;
                    }
                    return true;
                };
                if (!steps()) ADD_FAILURE() << "a step did not come: " << sh.p.out();
                pid_t left = programUnder(sh.p.pid());
                if (left > 0) kill(left, SIGKILL);
                sh.type("exit\n");
                sh.p.wait(10);
                return 0;
            },
            ROW_SECS);
        EXPECT_EQ(0, rc) << "the row's child failed or ran out of time";
        std::vector<std::string> recs = records();
        if (r.sent) {
            EXPECT_EQ(std::vector<std::string>{r.sent}, passwordsSent(from));
        } else {
            EXPECT_EQ(from, recs.size()) << "the gateway heard from the program: " << recs.back();
        }
    }
}

// The README's lines for a password file (after "(in bash):"), as written
// but for the gateway, user and realm.
std::vector<std::string> readmePasswordFileLines() {
    std::istringstream readme(svctest::readFile(std::string(KYVEL_SOURCE_DIR) + "/README.md"));
    std::vector<std::string> lines;
    bool after = false;
    for (std::string line; std::getline(readme, line);) {
        if (!after) {
            after = line.find("(in bash):") != std::string::npos;
            continue;
        }
        if (line.empty() && lines.empty()) continue;
        if (line.compare(0, 4, "    ") != 0) break;
        line = line.substr(4);
        for (const auto& kv : {std::make_pair(" HOST ", " lab-gateway "), std::make_pair(" USER ", " alice "),
                               std::make_pair(" REALM ", " Users ")})
            for (size_t at; (at = line.find(kv.first)) != std::string::npos;) line.replace(at, strlen(kv.first), kv.second);
        lines.push_back(line);
    }
    return lines;
}

// The README's password file, its lines run as written by alice in her
// shell over a file of hers that another user could read (mode 0644, her
// home open to others): the file she gets is hers alone (0600, another user
// cannot read it), it holds what she typed, the program takes it, and its
// last line removes it.
TEST_F(SvcPromptEnd, ReadmePasswordFileIsHersAlone) {
    const std::vector<std::string> lines = readmePasswordFileLines();
    ASSERT_GE(lines.size(), 3u) << "the README's recipe: write, use, remove";
    ASSERT_NE(std::string::npos, lines[0].find("~/.kyvel-pw")) << lines[0];
    size_t from = records().size();
    int rc = l().runInClient(
        [&]() -> int {
            const lab::Lab::User a = alice();
            const std::string file = a.home + "/.kyvel-pw";
            struct stat home;
            REQUIRE_TRUE(stat(a.home.c_str(), &home) == 0);
            chmod(a.home.c_str(), 0755);
            REQUIRE_TRUE(svctest::writeFile(file, "an old password\n", 0644));
            REQUIRE_TRUE(chmod(file.c_str(), 0644) == 0 && chown(file.c_str(), a.uid, a.gid) == 0);
            auto otherReads = [&] {
                Proc other;
                if (!other.startArgv({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "/bin/cat", file},
                                     false, nullptr))
                    return true;
                return other.wait() == 0 || !other.out().empty();
            };
            EXPECT_TRUE(otherReads()) << "the old file was not readable to others: the case shows nothing";
            JobShell sh;
            auto steps = [&]() -> bool {
                if (!sh.start(a)) return false;
                // Written: the password typed at its prompt.
                sh.type(lines[0] + "; printf '\\nrc:%s\\n' \"$?\"\n");
                if (!sh.next("\r\n", 15) || !sh.next("Password: ", 40)) return false;
                sh.p.send("wrong\n");
                if (!sh.next("\nrc:", 60) || !sh.next(kShellPrompt, 30)) return false;
                EXPECT_EQ("0", lineValue(sh.p.out(), "rc"));
                struct stat st;
                EXPECT_EQ(0, lstat(file.c_str(), &st));
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(0600u, st.st_mode & 07777);
                EXPECT_EQ(a.uid, st.st_uid);
                EXPECT_FALSE(otherReads()) << "another user reads her password";
                EXPECT_EQ("wrong\n", svctest::readFile(file));
                // Used, then removed.
                for (size_t i = 1; i < lines.size(); i++) {
                    if (!sh.command(lines[i], 90)) return false;
                }
                EXPECT_FALSE(svctest::exists(file)) << "the recipe leaves the file";
                return true;
            };
            if (!steps()) ADD_FAILURE() << "a step did not come: " << sh.p.out();
            sh.type("exit\n");
            sh.p.wait(10);
            unlink(file.c_str());
            chmod(a.home.c_str(), home.st_mode & 07777);
            return 0;
        },
        ROW_SECS);
    EXPECT_EQ(0, rc) << "the child failed or ran out of time";
    // The program read the file: the gateway got what she typed.
    EXPECT_EQ(std::vector<std::string>{"wrong"}, passwordsSent(from));
}

// How the prompt is sent away from the terminal's foreground and ended.
enum class Away {
    CtrlZBgKill,       // Ctrl-Z, bg, kill %1
    CtrlZBgElsewhere,  // Ctrl-Z, bg, then SIGTERM and SIGCONT from another terminal
    CtrlZElsewhere,    // Ctrl-Z, then SIGTERM and SIGCONT from another terminal
    AmpKill,           // started with &, then kill %1
    CtrlZBgInputEnds,  // Ctrl-Z, bg, then its pipe ends (the fifo's writer closes)
};

struct AwayRow {
    const char* name;
    Away how;
    const char* before;  // in front of the program on its command line ("" none)
    const char* after;   // after its arguments ("" none)
};

// What the shell writes between two points of its screen: the echo of the
// command lines typed, its prompts and its job notices (a notice of a
// stopped job after a line feed of its own). What is left of the text
// between them once these are taken out is someone else's.
std::string notTheShells(std::string text, const std::vector<std::string>& typed) {
    for (const std::string& t : typed) {
        size_t at = text.find(t + "\r\n");
        if (at != std::string::npos) text.erase(at, t.size() + 2);
    }
    text = std::regex_replace(text, std::regex("(\r\n)?\\[[0-9]+\\][+-]? [^\r\n]*\r\n"), "");
    for (size_t at; (at = text.find(kShellPrompt)) != std::string::npos;) text.erase(at, strlen(kShellPrompt));
    return text;
}

// A prompt stopped with Ctrl-Z (or started with &) and sent on in the
// background, then ended by kill %1 or by SIGTERM and SIGCONT from another
// terminal of hers, ends with nothing more written to the terminal: after
// the shell's prompt the screen holds only what she types next. With
// standard input a pipe (the prompt continued in the background waits on the
// pipe) the prompt is not shown again there; with standard output a file
// the file still gets its line feed.
TEST_F(SvcPromptEnd, PromptSentAwayWritesNothingMore) {
    const AwayRow rows[] = {
        {"Ctrl-Z, bg, kill %1", Away::CtrlZBgKill, "", ""},
        {"Ctrl-Z, bg, SIGTERM and SIGCONT from another terminal", Away::CtrlZBgElsewhere, "", ""},
        {"Ctrl-Z, SIGTERM and SIGCONT from another terminal", Away::CtrlZElsewhere, "", ""},
        {"&, kill %1", Away::AmpKill, "", ""},
        {"a pipe on standard input: Ctrl-Z, bg, kill %1", Away::CtrlZBgKill, "sleep 3600 | ", ""},
        {"standard output a file: Ctrl-Z, bg, kill %1", Away::CtrlZBgKill, "", " > out"},
        {"a pipe that ends in the background: Ctrl-Z, bg", Away::CtrlZBgInputEnds, "cat fifo | ", ""},
    };
    int n = 0;
    for (const AwayRow& r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = records().size();
        const std::string sentinel = "SENTINEL" + std::to_string(++n);
        int rc = l().runInClient(
            [&]() -> int {
                JobShell sh, other;
                pid_t prog = 0;
                std::string dir;
                size_t logFrom = 0;
                bool pipeIn = *r.before != 0, fileOut = *r.after != 0;
                auto steps = [&]() -> bool {
                    if (!sh.start(alice()) || !sh.command("cd \"$(mktemp -d)\"; printf '\\ndir:%s\\n' \"$PWD\"") ||
                        !sh.command("printf '\\nbefore:%s\\n' \"$(stty -g)\""))
                        return false;
                    dir = lineValue(sh.p.out(), "dir");
                    if (r.how == Away::CtrlZBgInputEnds && !sh.command("mkfifo fifo")) return false;
                    logFrom = svctest::readFile(alice().home + svctest::kLogRel).size();
                    std::string cmd = r.before + std::string(svctest::kInstalled) + kClientArgs + r.after;
                    // From where the program leaves the terminal's foreground
                    // on, the screen is the shell's.
                    size_t at = 0;
                    std::vector<std::string> typed;
                    if (r.how == Away::AmpKill) {
                        // Started in the background, it stops at the terminal.
                        if (!sh.command(cmd + " &") ||
                            !waitUntil([&] { return (prog = programUnder(sh.p.pid())) > 0 && stopped(prog); }, 20))
                            return false;
                        at = sh.mark;
                    } else {
                        sh.type(cmd + "\n");
                        if (!waitUntil(
                                [&] {
                                    return (prog = programUnder(sh.p.pid())) > 0 && waitsForInput(prog) &&
                                           allStarted(sh.p.pid());
                                },
                                40))
                            return false;
                        sh.type("\x1a");
                        if (!sh.next(kShellPrompt, 15) || !waitUntil([&] { return stopped(prog); }, 15)) return false;
                        at = sh.mark;
                        if (r.how != Away::CtrlZElsewhere) {
                            long ran = switches(prog);
                            typed.push_back("bg");
                            if (!sh.command(typed.back())) return false;
                            // Continued in the background, it waits on its
                            // pipe, or stops again at the terminal.
                            bool away = waitUntil(
                                [&] { return pipeIn ? waitsForInput(prog) : switches(prog) != ran && stopped(prog); },
                                15);
                            EXPECT_TRUE(away) << "state " << procState(prog);
                        }
                    }
                    if (r.how == Away::CtrlZBgKill || r.how == Away::AmpKill) {
                        typed.push_back("kill %1");
                        if (!sh.command(typed.back())) return false;
                    } else if (r.how == Away::CtrlZBgInputEnds) {
                        // The pipe's writer (cat) reads the fifo to its end,
                        // which comes as this side closes it unwritten.
                        int w = open((dir + "/fifo").c_str(), O_WRONLY | O_CLOEXEC);
                        if (w < 0) return false;
                        close(w);
                    } else {
                        std::string pid = std::to_string(prog);
                        if (!other.start(alice()) || !other.command("kill -TERM " + pid + "; kill -CONT " + pid))
                            return false;
                    }
                    if (!waitUntil([&] { return ended(prog); }, 20)) return false;
                    // Typed once the program has ended: its echo follows all
                    // that the program wrote.
                    sh.p.send("echo " + sentinel + "\n");
                    if (!sh.next(sentinel + "\r\n", 15) || !sh.next(kShellPrompt, 15)) return false;
                    size_t echoed = sh.p.out().find("echo " + sentinel, at);
                    std::string between = sh.p.out().substr(at, echoed - at);
                    EXPECT_EQ("", notTheShells(between, typed)) << "on the screen: [" << between << "]";
                    if (fileOut) {
                        EXPECT_EQ("VPN Password: \n", svctest::readFile(dir + "/out"));
                    }
                    if (r.how == Away::CtrlZBgInputEnds) {
                        // What it did not write it says in the log.
                        std::string log = svctest::logSince(alice().home + svctest::kLogRel, logFrom);
                        EXPECT_NE(std::string::npos, log.find("No password: standard input ended before a password line"))
                            << log;
                    }
                    return sh.command("printf '\\nafter:%s\\n' \"$(stty -g)\"");
                };
                if (!steps()) ADD_FAILURE() << "a step did not come: " << sh.p.out();
                if (prog > 0 && !ended(prog)) kill(prog, SIGKILL);
                // A job left stopped would hold the shell's exit back.
                sh.endWithTerminalAsBefore("kill -KILL %% 2>/dev/null; exit");
                return 0;
            },
            ROW_SECS);
        EXPECT_EQ(0, rc) << "the row's child failed or ran out of time";
        std::vector<std::string> recs = records();
        EXPECT_EQ(from, recs.size()) << "the gateway heard from the program: " << recs.back();
    }
}

}  // namespace
