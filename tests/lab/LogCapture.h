// Collects the default log's lines in memory while it lives, so a test can
// look for a message.
#pragma once

#include <string>
#include <vector>

#include "xplatform/qsxp/QSLog.h"

namespace lab {

class LogCapture {
public:
    // Routes every line of a new log at level kQSLogPara, with format flags 0, into write and
    // makes it the default. The log carries this object's address as its user info, which is why
    // copying is deleted.
    explicit LogCapture(const char* module = "test") {
        m_log = QSLogCreate("kyvel", "kyvel", module);
        QSLogSetLevel(m_log, kQSLogPara);
        QSLogSetFormatFlags(m_log, 0);
        QSLogSetUserInfo(m_log, this);
        QSLogSetCallBack(m_log, &LogCapture::write);
        QSLogSetDefault(m_log);
    }
    ~LogCapture() { QSLogSetDefault(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // True when any captured line contains text as a substring; false when nothing was captured
    // yet.
    bool has(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    // Appends each line to the LogCapture given as user.
    static int write(QSLogRef, _QSLogCallBackEventType, int, const char* line, void* user) {
        static_cast<LogCapture*>(user)->lines.push_back(line);
        return 0;
    }
    QSLogRef m_log;
};

}  // namespace lab
