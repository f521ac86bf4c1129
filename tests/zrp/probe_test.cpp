// LABELS: tsan
// A gateway that never answers the probe: establishing gives up after its
// 30 seconds with 11, and the worker ends with the teardown.
#include <gtest/gtest.h>

#include "tests/zrp/ZrpTestUtil.h"
#include "xplatform/qsxp/QSLog.h"

using namespace zrptest;

namespace {

// The program's log lines, each with the moment it was written: the probe's
// timer is judged between its own records, so a slow start or teardown on a
// busy machine does not count.
class TimedLog {
public:
    TimedLog() {
        m_log = QSLogCreate("kyvel", "tests", "tests");
        QSLogSetLevel(m_log, kQSLogPara);
        QSLogSetUserInfo(m_log, this);
        QSLogSetCallBack(m_log, [](QSLogRef, _QSLogCallBackEventType, int, const char* line, void* self) {
            TimedLog* t = static_cast<TimedLog*>(self);
            long now = NowMs();
            std::lock_guard<std::mutex> g(t->m_lock);
            t->m_lines.emplace_back(now, line);
            return 0;
        });
        QSLogSetDefault(m_log);
    }
    // When the first line holding text was written; -1 if none was.
    long When(const std::string& text) {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines)
            if (l.second.find(text) != std::string::npos) return l.first;
        return -1;
    }
    std::string Text() {
        std::lock_guard<std::mutex> g(m_lock);
        std::string out;
        for (const auto& l : m_lines) out += l.second + "\n";
        return out;
    }

private:
    QSLogRef m_log;
    std::mutex m_lock;
    std::vector<std::pair<long, std::string>> m_lines;
};

TEST(Probe, SilentGatewayEndsTheEstablishmentAfterThirtySeconds) {
    static TimedLog log;  // the default log outlives the worker
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario("{\"faults\": [{\"phase\": \"reply\", \"action\": \"stall\"}]}")));
    Harness h;
    ASSERT_TRUE(h.Init(gw.port()));
    ASSERT_EQ(-2, zrpEstablish(h.oxa, &h));
    // A bound on the wait, not on the code: well past the timer on a loaded
    // instrumented build, and inside the test's own limit.
    ASSERT_TRUE(h.PumpUntil([&] { return h.Count(ZRP_TEARDOWN_DONE) > 0; }, 100000)) << log.Text();
    std::vector<int> t = h.Types();
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ(ZRP_ESTABLISH_DONE, t[0]);
    EXPECT_EQ(ZRP_TEARDOWN_DONE, t[1]);
    // 11 is the timer's own end: a failed connection or a teardown ends it
    // with another code.
    EXPECT_EQ(11, h.Last(ZRP_ESTABLISH_DONE).error);

    // The probe's request reached the gateway, which held its reply, and the
    // client ended that connection: nothing else cut the wait short.
    auto replies = gw.Records("channel_reply");
    ASSERT_EQ(1u, replies.size());
    auto ends = gw.WaitRecords("channel_end", 1);
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ("\"client_close_notify\"", ends[0]["end"]);

    // The timer ran its 30 seconds (counted in whole seconds, so a little
    // more than 29) from its start to its end record. The upper bound only
    // has to tell it from a wait with no timer; it leaves room for a worker
    // that a loaded machine wakes late.
    long started = log.When("Starting qsssl timed connect");
    long ended = log.When("SSL connect failed. Error 11");
    ASSERT_GE(started, 0) << log.Text();
    ASSERT_GE(ended, 0) << log.Text();
    EXPECT_GE(ended - started, 29000);
    EXPECT_LT(ended - started, 45000);
    RecordProperty("timerMs", int(ended - started));
}

}  // namespace
