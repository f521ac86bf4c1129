// Collects the default log's lines in memory so that tests can look for a
// message at a level. Install once per process (a forked child inherits it).
#pragma once

#include <string>
#include <vector>

#include "xplatform/qsxp/QSLog.h"

namespace zrtest {

struct LogLine {
    int level;
    std::string text;
};

inline std::vector<LogLine>& logLines() {
    static std::vector<LogLine> lines;
    return lines;
}

inline int captureLine(QSLogRef, _QSLogCallBackEventType, int level, const char* line, void*) {
    logLines().push_back(LogLine{level, line ? line : ""});
    return 0;
}

inline void installTestLog() {
    static QSLogRef log = nullptr;
    if (!log) {
        log = QSLogCreate("kyvel", "kyvel", "zrtest");
        QSLogSetLevel(log, kQSLogPara);
        QSLogSetCallBack(log, captureLine);
        QSLogSetDefault(log);
    }
    logLines().clear();
}

// Lines containing text (at the given level, or any level when -1).
inline int countLog(const std::string& text, int level = -1) {
    int n = 0;
    for (const LogLine& l : logLines())
        if ((level < 0 || l.level == level) && l.text.find(text) != std::string::npos) ++n;
    return n;
}

inline std::string dumpLog() {
    std::string s;
    for (const LogLine& l : logLines()) s += "  [" + std::to_string(l.level) + "] " + l.text + "\n";
    return s;
}

}  // namespace zrtest
