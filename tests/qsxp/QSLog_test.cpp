// LABELS: tsan lab
#include "xplatform/qsxp/QSLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/TestFiles.h"
#include "tests/qsxp/LogSecond.h"
#include "xplatform/qsxp/QSAssert.h"

namespace {

using testfiles::exists;
using testfiles::readFile;
using testfiles::writeFile;

// Collects what capture receives, line and level in parallel vectors. answer is what capture hands
// back to the log for every line.
struct Captured {
    std::vector<std::string> lines;
    std::vector<int> levels;
    int answer = 0;
};

// Used as the log's callback with a Captured as user info; any event other than a write fails the
// test.
int capture(QSLogRef, _QSLogCallBackEventType event, int level, const char* line, void* info) {
    Captured* c = static_cast<Captured*>(info);
    EXPECT_EQ(QSLogCallBackEventWrite, event);
    c->lines.push_back(line);
    c->levels.push_back(level);
    return c->answer;
}

// Each test gets a fresh canonical folder under /tmp and a log whose module name is the last
// component of "some/where/mod".
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qslogtest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        char real[PATH_MAX];
        ASSERT_NE(nullptr, realpath(tmpl, real));
        dir = real;
        log = QSLogCreate("vendor", "product", "some/where/mod");
        ASSERT_NE(nullptr, log);
    }
    void TearDown() override {
        // A test that hands the log to the default slot sets log to nullptr, since replacing that
        // default releases it.
        if (log) {
            QSLogClose(log);
            QSLogDeallocate(log);
        }
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // Captures lines through the callback with the given flags.
    void useCallback(int flags) {
        QSLogSetCallBack(log, capture);
        QSLogSetUserInfo(log, &cap);
        QSLogSetFormatFlags(log, flags);
    }
    // A null file name makes the log use its module name, so the file is dir+sub followed by
    // /mod.log.
    int openIn(const std::string& sub) { return QSLogOpenWithBaseDir(log, (dir + sub).c_str(), nullptr, 0); }

    std::string dir;
    QSLogRef log = nullptr;
    Captured cap;
};

TEST_F(LogTest, CreateAndDefaults) {
    // Any one null among vendor, product and module makes creation fail.
    EXPECT_EQ(nullptr, QSLogCreate(nullptr, "p", "m"));
    EXPECT_EQ(nullptr, QSLogCreate("v", nullptr, "m"));
    EXPECT_EQ(nullptr, QSLogCreate("v", "p", nullptr));
    EXPECT_STREQ("mod", QSLogGetModuleName(log));
    EXPECT_STREQ("vendor", QSLogGetVendorName(log));
    EXPECT_STREQ("product", QSLogGetProductName(log));
    EXPECT_STREQ("0", QSLogGetProductVersion(log));
    EXPECT_STREQ("0", QSLogGetBuildVersion(log));
    EXPECT_EQ(nullptr, QSLogGetLogDir(log));
    EXPECT_EQ(nullptr, QSLogGetPath(log));
    EXPECT_EQ(1, QSLogIsEnabled(log));
    EXPECT_EQ(10, QSLogGetLevel(log));
    EXPECT_EQ(kQSLogAllFormatFlags, QSLogGetFormatFlags(log));
    EXPECT_EQ(1024, QSLogGetMaxLineLength(log));
    EXPECT_EQ(0xa00000, QSLogGetMaxSize(log));
    // Until a file is opened, the log writes to descriptor 2.
    EXPECT_EQ(2, QSLogGetFileDescriptor(log));
    EXPECT_FALSE(QSLogIsOpened(log));
    EXPECT_STREQ("Helvane Networks", QSLogVendorNameGetDefault());
    EXPECT_STREQ("Zirvane", QSLogProductNameGetDefault());

    QSLogSetProductVersion(log, "1.2");
    QSLogSetBuildVersion(log, "345");
    QSLogSetLogDir(log, ".kyvel_secure/kyvel/");
    QSLogSetEncrypted(log, 1);
    EXPECT_STREQ("1.2", QSLogGetProductVersion(log));
    EXPECT_STREQ(".kyvel_secure/kyvel/", QSLogGetLogDir(log));
    EXPECT_EQ(1, QSLogIsEncrypted(log));
    // The description is an allocated string the caller frees, echoing the settings made just
    // above.
    char* desc = QSLogCopyDescription(log);
    ASSERT_NE(nullptr, desc);
    EXPECT_TRUE(std::regex_match(desc, std::regex("<QSLog 0x0x[0-9a-f]+ \"vendor/product/mod\" version 1.2, build 345; "
                                                  "enabled YES, encrypt YES, level 10, formatFlags 0xffffffff, "
                                                  "userInfo 0x\\(nil\\), fd 2, callBack 0x\\(nil\\)>")))
        << desc;
    free(desc);
}

// Each setter, open and close accepts a null handle. Getters then answer 0 or nullptr, opens
// answer -1 and writing answers 0.
TEST(LogNullTest, NullHandleIsHarmless) {
    QSLogSetLevel(nullptr, 50);
    QSLogSetLogDir(nullptr, "x");
    QSLogSetFileDescriptor(nullptr, 5);
    EXPECT_EQ(0, QSLogGetLevel(nullptr));
    EXPECT_EQ(nullptr, QSLogGetPath(nullptr));
    EXPECT_EQ(nullptr, QSLogCopyDescription(nullptr));
    EXPECT_EQ(-1, QSLogOpenWithFileName(nullptr, "x"));
    EXPECT_EQ(-1, QSLogOpenWithBaseDir(nullptr, "/tmp", "x", 0));
    EXPECT_EQ(0, QSLogWriteFormat(nullptr, "e", 0, __FILE__, __LINE__, "x"));
    QSLogOpen(nullptr);
    QSLogClose(nullptr);
    QSLogDeallocate(nullptr);
}

TEST_F(LogTest, LevelWordsAndFiltering) {
    useCallback(0);
    // Level 1000 lets every case through. Flags 0 leave only the level word and message, with no
    // event prefix because the event is null.
    QSLogSetLevel(log, 1000);
    struct {
        int level;
        const char* word;
    } cases[] = {{-5, "panic "}, {0, "panic "},   {1, "error "},  {10, "error "}, {11, "warn "},
                 {20, "warn "},  {21, "info "},   {30, "info "},  {31, "debug "}, {40, "debug "},
                 {41, "para "},  {50, "para "},   {51, "debug0 "}, {55, "debug4 "}, {160, "debug109 "}};
    // Levels at or below 0 read panic, then each band of ten steps a word up to para at 50. Above
    // 50 the word is debugN with N = level - 51, so 55 gives debug4 and 160 gives debug109.
    for (const auto& c : cases) {
        cap.lines.clear();
        EXPECT_EQ(1, QSLogWriteFormat(log, nullptr, c.level, nullptr, 0, "m%d", 7));
        ASSERT_EQ(1u, cap.lines.size());
        EXPECT_EQ(std::string(c.word) + "m7", cap.lines[0]) << c.level;
    }

    QSLogSetLevel(log, 30);
    cap.lines.clear();
    for (int level : {0, 10, 20, 30, 40, 50})
        EXPECT_EQ(level <= 30 ? 1 : 0, QSLogWriteFormat(log, "ev", level, nullptr, 0, "x"));
    // At level 30 only 0, 10, 20 and 30 pass the filter, so four lines arrive.
    EXPECT_EQ(4u, cap.lines.size());
    QSLogSetEnabled(log, 0);
    // A disabled log neither calls the callback nor reports a written line.
    EXPECT_EQ(0, QSLogWriteFormat(log, "ev", 0, nullptr, 0, "x"));
    EXPECT_EQ(4u, cap.lines.size());

    // The callback's answer is the result; negative means failure.
    QSLogSetEnabled(log, 1);
    cap.answer = -1;
    EXPECT_EQ(0, QSLogWriteFormat(log, "ev", 0, nullptr, 0, "x"));
    // The callback still ran, giving the fifth line, but its -1 turned the result into 0.
    EXPECT_EQ(5u, cap.lines.size());
}

TEST_F(LogTest, WouldWriteFollowsTheDefaultLog) {
    QSLogSetDefault(nullptr);
    // WouldWrite consults the default log, so with none installed it answers false even for level
    // 0.
    EXPECT_FALSE(QSLogWouldWrite(0));
    QSLogSetLevel(log, 30);
    QSLogSetDefault(log);
    QSLogSetDefault(log);  // installing it again must not release it
    EXPECT_EQ(log, QSLogGetDefault());
    EXPECT_TRUE(QSLogWouldWrite(30));
    // A level passes when it is at most the default's level: 30 passes, 31 does not.
    EXPECT_FALSE(QSLogWouldWrite(31));
    QSLogSetEnabled(log, 0);
    EXPECT_FALSE(QSLogWouldWrite(0));
    QSLogSetEnabled(log, 1);

    // A replaced default is released; releasing the default clears it.
    QSLogRef other = QSLogCreate("v", "p", "other");
    QSLogSetDefault(other);
    // Installing other released log, so the fixture must not free it again.
    log = nullptr;
    EXPECT_EQ(other, QSLogGetDefault());
    QSLogDeallocate(other);
    EXPECT_EQ(nullptr, QSLogGetDefault());
}

TEST_F(LogTest, LineFormat) {
    useCallback(kQSLogAllFormatFlags);
    QSLogSetLevel(log, 50);
    QSLogWriteFormat(log, "qsxp", 30, "/src/dir/file.cpp", 42, "hello %s %d", "world", 5);
    ASSERT_EQ(1u, cap.lines.size());
    std::string pid = std::to_string(getpid());
    std::string tid = std::to_string(gettid());
    // With all flags the line is a 14-digit timestamp with microseconds, the module,
    // [p<pid>.t<tid>], event.level, the message and (basename:line). The "/src/dir/" part is
    // stripped from the source.
    EXPECT_TRUE(std::regex_match(cap.lines[0], std::regex("[0-9]{14}\\.[0-9]{1,6} mod\\[p" + pid + "\\.t" + tid +
                                                          "\\] qsxp\\.info hello world 5 \\(file\\.cpp:42\\)")))
        << cap.lines[0];

    struct {
        int flags;
        const char* pattern;
    } cases[] = {
        {kQSLogTimestampLongFormatFlag, "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ev\\.warn m"},
        {kQSLogTimestampLongFormatFlag | kQSLogTimestampFormatFlag, "[0-9]{14}\\.[0-9]{1,6} ev\\.warn m"},
        {kQSLogSourceFormatFlag, "ev\\.warn m \\(f\\.c:7\\)"},
        {0, "ev\\.warn m"},
    };
    // Level 20 reads warn. The long timestamp alone gives a dated form with milliseconds, but
    // together with the short flag the 14-digit form wins. The source flag alone adds only
    // (f.c:7).
    for (const auto& c : cases) {
        cap.lines.clear();
        QSLogSetFormatFlags(log, c.flags);
        QSLogWriteFormat(log, "ev", 20, "f.c", 7, "m");
        ASSERT_EQ(1u, cap.lines.size());
        EXPECT_TRUE(std::regex_match(cap.lines[0], std::regex(c.pattern))) << cap.lines[0];
    }
    // A forked child names its own thread.
    pid_t child = fork();
    // The child must print its own thread id, so an id remembered from the parent before fork
    // would not match.
    ASSERT_GE(child, 0);
    if (child == 0) {
        cap.lines.clear();
        QSLogSetFormatFlags(log, kQSLogProcessIdentifierFormatFlag);
        QSLogWriteFormat(log, nullptr, 20, nullptr, 0, "m");
        bool ok = cap.lines.size() == 1 && cap.lines[0].find(".t" + std::to_string(gettid()) + "] ") != std::string::npos;
        // _exit ends the child without running the test framework's exit work, and its status
        // carries the result back.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // No source suffix without a file or with line 0.
    cap.lines.clear();
    QSLogSetFormatFlags(log, kQSLogSourceFormatFlag);
    QSLogWriteFormat(log, nullptr, 20, nullptr, 7, "m");
    QSLogWriteFormat(log, nullptr, 20, "f.c", 0, "m");
    EXPECT_EQ((std::vector<std::string>{"warn m", "warn m"}), cap.lines);
}

// Event words up to 254 bytes keep the "." before the level. A 255-byte word fills the space and
// loses the dot, and a longer word is cut to 255 bytes, also without it.
TEST_F(LogTest, EventWordIsCut) {
    useCallback(0);
    std::string e254(254, 'e'), e255(255, 'f'), e300(300, 'g');
    QSLogWriteFormat(log, e254.c_str(), 0, nullptr, 0, "m");
    QSLogWriteFormat(log, e255.c_str(), 0, nullptr, 0, "m");
    QSLogWriteFormat(log, e300.c_str(), 0, nullptr, 0, "m");
    ASSERT_EQ(3u, cap.lines.size());
    EXPECT_EQ(e254 + ".panic m", cap.lines[0]);
    EXPECT_EQ(e255 + "panic m", cap.lines[1]);
    EXPECT_EQ(std::string(255, 'g') + "panic m", cap.lines[2]);
}

TEST_F(LogTest, LongLinesDropWholePieces) {
    ASSERT_GE(openIn("/cap"), 0);
    QSLogSetLevel(log, 50);
    QSLogSetFormatFlags(log, kQSLogSourceFormatFlag);
    // "info " is 5 bytes, " (f.c:1)" 8, "\n" 1, within 1024 including the NUL.
    for (size_t len : {0, 500, 1008, 1009, 1010, 1017, 1018, 1019, 1020, 1023, 1024, 5000}) {
        // Emptying the file through the log's own descriptor makes each case read back exactly its
        // own line.
        ASSERT_EQ(0, ftruncate(QSLogGetFileDescriptor(log), 0));
        std::string msg(len, 'x');
        QSLogWriteFormat(log, nullptr, 30, "f.c", 1, "%s", msg.c_str());
        std::string line = readFile(QSLogGetPath(log));
        EXPECT_LE(line.size(), 1023u) << len;
        std::string expect;
        // The limit leaves 1023 bytes. For len 1009, 5 + 1009 + 8 + 1 = 1023 fits; at 1010 the
        // line feed is lost. From 1011 the suffix no longer fits (5 + 1011 + 8 = 1024), but a line
        // feed does up to 1017. At 1019 the message itself is too long.
        if (len <= 1009)
            expect = "info " + msg + " (f.c:1)\n";   // everything fits
        else if (len == 1010)
            expect = "info " + msg + " (f.c:1)";     // the line feed no longer fits
        else if (len <= 1017)
            expect = "info " + msg + "\n";           // the suffix is dropped, a line feed fits
        else if (len == 1018)
            expect = "info " + msg;                  // filled to the brim
        else
            expect = "info  (f.c:1)\n";              // the message is dropped whole
        EXPECT_EQ(expect, line) << len;
    }
    // A larger limit lets the long message through.
    QSLogSetMaxLineLength(log, 8192);
    ASSERT_EQ(0, ftruncate(QSLogGetFileDescriptor(log), 0));
    std::string msg(5000, 'y');
    QSLogWriteFormat(log, nullptr, 30, "f.c", 1, "%s", msg.c_str());
    // With 8192 the 5000-byte message fits whole, with its prefix and suffix.
    EXPECT_EQ("info " + msg + " (f.c:1)\n", readFile(QSLogGetPath(log)));
}

TEST_F(LogTest, OpenCreatesFoldersAndAppends) {
    writeFile(dir + "/pre", "");
    // The base holds an empty component from "//" and a component with a line feed; both are
    // skipped, giving dir/a/b.
    std::string base = dir + "//a/\n skipped/b/";
    int fd = QSLogOpenWithBaseDir(log, base.c_str(), nullptr, 0);
    // A result above 2 is a new descriptor rather than standard error.
    ASSERT_GT(fd, 2);
    EXPECT_EQ(fd, QSLogGetFileDescriptor(log));
    EXPECT_TRUE(QSLogIsOpened(log));
    EXPECT_EQ(dir + "/a/b/mod.log", QSLogGetPath(log));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/a/b").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(0, stat(QSLogGetPath(log), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777 & ~0u) << std::oct << st.st_mode;
    EXPECT_FALSE(exists(dir + "/a/\n skipped"));
    QSLogSetFormatFlags(log, 0);
    QSLogWriteFormat(log, "e", 10, nullptr, 0, "one");
    QSLogWriteFormat(log, "e", 10, nullptr, 0, "two");
    // With flags 0 each line is event.level followed by the message; the error word comes from
    // level 10.
    EXPECT_EQ("e.error one\ne.error two\n", readFile(QSLogGetPath(log)));

    // Opening an open log answers -1 and changes nothing.
    EXPECT_EQ(-1, QSLogOpenWithBaseDir(log, dir.c_str(), "other", 0));
    EXPECT_EQ(fd, QSLogGetFileDescriptor(log));

    // Closing falls back to standard error; reopening appends; a file name may be given.
    QSLogClose(log);
    EXPECT_EQ(2, QSLogGetFileDescriptor(log));
    EXPECT_FALSE(QSLogIsOpened(log));
    ASSERT_GT(QSLogOpenWithBaseDir(log, base.c_str(), nullptr, 0), 2);
    QSLogWriteFormat(log, "e", 10, nullptr, 0, "three");
    // Reopening appends to the existing file, so the earlier lines remain.
    EXPECT_EQ("e.error one\ne.error two\ne.error three\n", readFile(QSLogGetPath(log)));
    QSLogClose(log);
    ASSERT_GT(QSLogOpenWithBaseDir(log, base.c_str(), "named", 0), 2);
    EXPECT_EQ(dir + "/a/b/named.log", QSLogGetPath(log));
}

TEST_F(LogTest, OpenFailuresFallBackToStandardError) {
    // A folder path that leaves no room for the module name and its endings.
    std::string deep = dir;
    while (deep.size() < 4085 - 251)
        deep += "/" + std::string(250, 'c');
    // The final length is exactly 4085: size + 1 + (4085 - size - 1). Every component stays at 250
    // bytes or fewer, so no single name is too long.
    deep += "/" + std::string(4085 - deep.size() - 1, 'c');
    struct {
        const char* what;
        std::string base;
        const char* message;
    } cases[] = {
        {"folder is a file", dir + "/pre/x", "open("},
        {"folder name too long", dir + "/" + std::string(300, 'n'), "mkdir("},
        {"path too long", dir + "/" + std::string(250, 'a') + "/" + std::string(4000, 'b'), "logPath too big! pw_dir"},
        {"module too long", deep, "logPath too big for module name!"},
        {"log file is a folder", dir + "/d", "open("},
    };
    // These are made after the table. "pre" is a plain file, so "pre/x" cannot be a folder, and
    // "d/mod.log" is a folder where the log file would go.
    writeFile(dir + "/pre", "");
    ASSERT_EQ(0, mkdir((dir + "/d").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/d/mod.log").c_str(), 0755));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Standard error is captured because the reason for each failure is printed there.
        testing::internal::CaptureStderr();
        int rc = QSLogOpenWithBaseDir(log, c.base.c_str(), nullptr, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(rc, 0);
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
        // After each failure the log stays on descriptor 2 with no path.
        EXPECT_EQ(2, QSLogGetFileDescriptor(log));
        EXPECT_EQ(nullptr, QSLogGetPath(log));
    }
}

// Plants a link at the log file, a dangling link at dangling.log and a linked folder in the base
// path; all three opens must fail.
TEST_F(LogTest, LinksAreNotFollowed) {
    std::string victim = dir + "/victim";
    writeFile(victim, "VICTIM\n");
    ASSERT_EQ(0, chmod(victim.c_str(), 0666));
    ASSERT_EQ(0, mkdir((dir + "/victimdir").c_str(), 0777));
    ASSERT_EQ(0, mkdir((dir + "/logs").c_str(), 0755));
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/logs/mod.log").c_str()));
    ASSERT_EQ(0, symlink((dir + "/victimdir").c_str(), (dir + "/linked").c_str()));
    ASSERT_EQ(0, symlink((dir + "/victimdir/new.log").c_str(), (dir + "/logs/dangling.log").c_str()));

    testing::internal::CaptureStderr();
    EXPECT_LT(openIn("/logs"), 0);
    EXPECT_LT(QSLogOpenWithBaseDir(log, (dir + "/logs").c_str(), "dangling", 0), 0);
    EXPECT_LT(openIn("/linked/sub"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("open(" + dir + "/logs/mod.log) failed")) << err;
    // The linked folder is refused at the component "linked" itself, before "sub" could be made
    // inside the victim folder.
    EXPECT_NE(std::string::npos, err.find("open(" + dir + "/linked) failed")) << err;
    EXPECT_EQ("VICTIM\n", readFile(victim));
    EXPECT_FALSE(exists(dir + "/victimdir/new.log"));
    EXPECT_FALSE(exists(dir + "/victimdir/sub"));
}

// The file is removed while open, and the log reopens the path at the first line written in a
// later second.
TEST_F(LogTest, RemovedFileIsRecreatedAtNextSecond) {
    ASSERT_GT(openIn("/re"), 2);
    QSLogSetFormatFlags(log, kQSLogTimestampFormatFlag);
    int fd = QSLogGetFileDescriptor(log);
    // Start right after a second boundary so the first lines share a second.
    waitNextLogSecond();
    QSLogWriteFormat(log, "e", 10, nullptr, 0, "before");
    // "same second" is written before the second changes, so no reopen is expected yet.
    ASSERT_EQ(0, unlink(QSLogGetPath(log)));
    QSLogWriteFormat(log, "e", 10, nullptr, 0, "same second");
    waitNextLogSecond();
    testing::internal::CaptureStderr();
    QSLogWriteFormat(log, "e", 10, nullptr, 0, "after");
    std::string err = testing::internal::GetCapturedStderr();
    // The reopen is announced on standard error together with the path.
    EXPECT_NE(std::string::npos, err.find("qslog: re-opening " + dir + "/re/mod.log")) << err;
    std::string content = readFile(dir + "/re/mod.log");
    EXPECT_NE(std::string::npos, content.find("e.error after\n")) << content;
    EXPECT_EQ(std::string::npos, content.find("before")) << content;
    // The descriptor number stays, so concurrent writers keep a valid target.
    EXPECT_EQ(fd, QSLogGetFileDescriptor(log));
}

// Max size 100 is announced on standard output. Five lines in one second pass 100 bytes, and
// rotation happens at the first line of the next second.
TEST_F(LogTest, RotationCopiesToOldAndEmptiesTheFile) {
    ASSERT_GT(openIn("/rot"), 2);
    std::string path = QSLogGetPath(log);
    writeFile(path + ".old", "stale copy\n");
    testing::internal::CaptureStdout();
    QSLogSetMaxSize(log, 100);
    EXPECT_EQ("Setting the max log size to 100\n", testing::internal::GetCapturedStdout());
    QSLogSetFormatFlags(log, kQSLogTimestampFormatFlag);
    waitNextLogSecond();
    std::string first;
    for (int i = 0; i < 5; ++i)
        QSLogWriteFormat(log, "e", 10, nullptr, 0, "line %d of the first second", i);
    first = readFile(path);
    ASSERT_GT(first.size(), 100u);
    waitNextLogSecond();
    QSLogWriteFormat(log, "e", 10, nullptr, 0, "fresh");
    // .old holds exactly the first second's lines, so the stale copy was replaced rather than
    // appended to.
    EXPECT_EQ(first, readFile(path + ".old"));
    std::string live = readFile(path);
    EXPECT_NE(std::string::npos, live.find("e.error fresh\n"));
    EXPECT_EQ(std::string::npos, live.find("first second"));
    struct stat st;
    ASSERT_EQ(0, stat((path + ".old").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
}

// With a link planted at the .old path, rotation still empties the live file but writes nothing
// through the link.
TEST_F(LogTest, RotationDoesNotFollowALinkAtTheCopy) {
    std::string victim = dir + "/victim";
    writeFile(victim, "VICTIM\n");
    ASSERT_EQ(0, chmod(victim.c_str(), 0666));
    ASSERT_GT(openIn("/rot"), 2);
    std::string path = QSLogGetPath(log);
    ASSERT_EQ(0, symlink(victim.c_str(), (path + ".old").c_str()));
    testing::internal::CaptureStdout();
    QSLogSetMaxSize(log, 10);
    testing::internal::GetCapturedStdout();
    QSLogSetFormatFlags(log, kQSLogTimestampFormatFlag);
    QSLogWriteFormat(log, "e", 10, nullptr, 0, "long enough to rotate");
    waitNextLogSecond();
    QSLogWriteFormat(log, "e", 10, nullptr, 0, "fresh");
    EXPECT_EQ("VICTIM\n", readFile(victim));
    std::string live = readFile(path);
    EXPECT_NE(std::string::npos, live.find("fresh"));
    EXPECT_EQ(std::string::npos, live.find("rotate"));
}

// single.log, with one link, is handed to the real uid and gid. shared.log has a second name, so
// it keeps owner 12345.
TEST_F(LogTest, OwnershipGoesToTheRealUserOnlyForSingleLinks) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to another owner";
    ASSERT_EQ(0, mkdir((dir + "/own").c_str(), 0755));
    std::string single = dir + "/own/single.log";
    std::string shared = dir + "/own/shared.log";
    writeFile(single, "");
    writeFile(shared, "");
    ASSERT_EQ(0, link(shared.c_str(), (dir + "/second-link").c_str()));
    ASSERT_EQ(0, chown(single.c_str(), 12345, 12345));
    ASSERT_EQ(0, chown(shared.c_str(), 12345, 12345));
    ASSERT_GT(QSLogOpenWithBaseDir(log, (dir + "/own").c_str(), "single", 0), 2);
    QSLogClose(log);
    ASSERT_GT(QSLogOpenWithBaseDir(log, (dir + "/own").c_str(), "shared", 0), 2);
    struct stat st;
    ASSERT_EQ(0, stat(single.c_str(), &st));
    EXPECT_EQ(getuid(), st.st_uid);
    EXPECT_EQ(getgid(), st.st_gid);
    ASSERT_EQ(0, stat(shared.c_str(), &st));
    EXPECT_EQ(12345u, st.st_uid);
}

// The log writes to the given descriptor and closes the one it held before when another is set.
TEST_F(LogTest, SetFileDescriptorTakesOwnership) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    QSLogSetFileDescriptor(log, fds[1]);
    QSLogSetFormatFlags(log, 0);
    EXPECT_EQ(1, QSLogWriteFormat(log, nullptr, 0, nullptr, 0, "to pipe"));
    char buf[64] = {0};
    // "panic to pipe\n" is 14 bytes: level 0, flags 0 and no event.
    EXPECT_EQ(14, read(fds[0], buf, sizeof(buf)));
    EXPECT_STREQ("panic to pipe\n", buf);
    int other = dup(fds[0]);
    QSLogSetFileDescriptor(log, other);
    EXPECT_EQ(-1, fcntl(fds[1], F_GETFD));  // the previous one was closed
    QSLogSetFileDescriptor(log, 2);
    close(fds[0]);
}

// Four threads write 500 lines each, holding 100 copies of the thread's letter. Every line must
// match whole, and its letter must belong to its thread number, so interleaved writes would fail.
TEST_F(LogTest, ThreadsWriteWholeLines) {
    ASSERT_GT(openIn("/mt"), 2);
    QSLogSetLevel(log, 50);
    const int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i)
                QSLogWriteFormat(log, "mt", 40, __FILE__, __LINE__, "thread %d line %d %s", t, i,
                                 std::string(100, 'a' + t).c_str());
        });
    for (auto& th : threads)
        th.join();
    std::istringstream in(readFile(QSLogGetPath(log)));
    std::string line;
    int count = 0;
    std::regex shape(".* mt\\.debug thread ([0-9]) line [0-9]+ ([a-z])\\2{99} \\(QSLog_test\\.cpp:[0-9]+\\)");
    while (std::getline(in, line)) {
        ++count;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ('a' + (m[1].str()[0] - '0'), m[2].str()[0]);
    }
    // 4 * 500 = 2000 lines must arrive, none lost.
    EXPECT_EQ(kThreads * kLines, count);
}

TEST(AssertDeathTest, ReportsExpressionFileAndLine) {
    // The fast style forks the child that runs each death statement, so the file it writes remains
    // for the parent to read.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(QS_ASSERT(1 + 1 == 3), "assertion failed: 1 \\+ 1 == 3 \\(.*QSLog_test\\.cpp:[0-9]+\\)");
    // It also reaches the log file when one is open.
    char tmpl[] = "/tmp/qsasserttest.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string d = tmpl;
    EXPECT_DEATH(
        {
            QSLogRef l = QSLogCreate("v", "p", "assert");
            QSLogOpenWithBaseDir(l, d.c_str(), nullptr, 0);
            QSLogSetDefault(l);
            QS_ASSERT(false);
        },
        "assertion failed: false");
    std::string content = readFile(d + "/assert.log");
    // The assertion is logged at panic level with the source suffix.
    EXPECT_NE(std::string::npos, content.find("assert.panic assertion failed: false (QSLog_test.cpp:")) << content;
    std::string cmd = "rm -rf '" + d + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}

}  // namespace
