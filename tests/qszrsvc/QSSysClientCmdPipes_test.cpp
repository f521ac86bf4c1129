// External-command runner with its standard input and output on pipes.
// TIMEOUT: 60
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "xplatform/qszrsvc/QSSysClientCmd.h"

namespace {

TEST(RunnerPipes, InputReachesTheChildByteForByte) {
    // Text a shell would act on arrives unchanged and runs nothing.
    std::string text = "QSID=\"a b\"; X=$(touch /tmp/never); Y=`id`; Z='q'\\n\n\x01\xc3\xa9\n";
    QSSysClientCmd cmd("/bin/cat");
    cmd.setInputText(text);
    cmd.captureOutput(1024);
    EXPECT_EQ(0, cmd.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone));
    EXPECT_EQ(text, cmd.output());
    EXPECT_FALSE(cmd.outputTruncated());
    EXPECT_EQ(std::string::npos, std::string(cmd.getPrintableCmdStr()).find("QSID"));
}

TEST(RunnerPipes, OutputIsBoundedAndTheChildStillEnds) {
    QSSysClientCmd cmd("/usr/bin/head", "-c", "1000000", "/dev/zero");
    cmd.captureOutput(100);
    EXPECT_EQ(0, cmd.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone));
    EXPECT_EQ(std::string(100, '\0'), cmd.output());
    EXPECT_TRUE(cmd.outputTruncated());
}

TEST(RunnerPipes, AChildThatReadsNothingDoesNotEndTheCaller) {
    // More than a pipe holds, to a child that exits at once: the caller
    // gets no SIGPIPE and its signal mask is as before.
    struct sigaction old, dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    QSSysClientCmd cmd("/bin/true");
    cmd.setInputText(std::string(4 << 20, 'x'));
    cmd.captureOutput(16);
    EXPECT_EQ(0, cmd.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone));
    EXPECT_EQ("", cmd.output());
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(0, sigismember(&mask, SIGPIPE));
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(RunnerPipes, AMissingProgramFailsAndOutputStaysEmpty) {
    QSSysClientCmd cmd("/nonexistent/kyvelsvc", "-t");
    cmd.setInputText("QSID=x");
    cmd.captureOutput(16);
    EXPECT_EQ(-1, cmd.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone));
    EXPECT_EQ("", cmd.output());
}

}  // namespace
