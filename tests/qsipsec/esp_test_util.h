// Helpers shared by the ESP tests: log capture, hex, SA parameters.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "xplatform/qsipsec/IpsecSaParams.h"
#include "xplatform/qsxp/QSLog.h"

namespace esptest {

typedef std::vector<unsigned char> Bytes;

// Reads two hex digits per byte; a trailing odd digit is skipped, so "abc" gives {0xab}, and
// std::stoi throws std::invalid_argument on a pair that does not start with a hex digit.
inline Bytes hex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Writes each byte as two lowercase digits, high nibble first, so the tests can compare bytes as
// readable strings.
inline std::string tohex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string tohex(const Bytes& b) { return tohex(b.data(), b.size()); }

// Collects the default log's lines while it lives (one at a time: setting a
// default log frees the one before).
class LogCapture {
public:
    // Registers this object as the callback's user data, so the capture must stay at its address
    // for as long as it is the default log.
    explicit LogCapture(int level = kQSLogPara) {
        m_log = QSLogCreate("kyvel", "kyvel", "test");
        QSLogSetLevel(m_log, level);
        QSLogSetFormatFlags(m_log, 0);
        QSLogSetUserInfo(m_log, this);
        QSLogSetCallBack(m_log, &LogCapture::write);
        QSLogSetDefault(m_log);
    }
    ~LogCapture() { QSLogSetDefault(nullptr); }
    bool has(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    void clear() { lines.clear(); }

    std::vector<std::string> lines;

private:
    // Stores each formatted line and returns 0 for every line; lines pile up until clear() is
    // called.
    static int write(QSLogRef, _QSLogCallBackEventType, int, const char* line, void* user) {
        static_cast<LogCapture*>(user)->lines.push_back(line);
        return 0;
    }
    QSLogRef m_log;
};

// Starts from the client defaults and overrides only cipher, HMAC, compression and replay
// protection; every other field keeps its default.
inline IpsecSaParams params(int enc, int auth, int compr = 0, int replay = 1) {
    IpsecSaParams p;
    IpsecSaParamsSetClientDefaults(p);
    p.encrType = uint8_t(enc);
    p.authType = uint8_t(auth);
    p.comprType = uint8_t(compr);
    p.replayProtection = uint32_t(replay);
    return p;
}

// 64 bytes of key material with a recognisable pattern.
inline Bytes keyMaterial(unsigned char seed) {
    Bytes k(64);
    // The sum wraps modulo 256 in the cast: seed 1 gives 1, 8, 15, ..., and i = 37 gives 1 + 259 =
    // 260, which is stored as 4.
    for (size_t i = 0; i < k.size(); i++) k[i] = (unsigned char)(seed + i * 7);
    return k;
}

}  // namespace esptest
