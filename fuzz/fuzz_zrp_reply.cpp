// LIBS: zrp qsxp
// The gateway's reply to a channel request: the judgement of its head and
// the merge of the cookies it sets into the session's cookie string. The
// input is the old cookie string, a NUL, then the reply.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "xplatform/qsxp/QSStr.h"
#include "xplatform/zrp/ZrpWire.h"

using namespace zrpwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(memchr(text, 0, size));
    std::string old = nul ? std::string(text, size_t(nul - text)) : std::string("QSID=abc; path=/; secure; A=1");
    // The old string came from earlier replies' header lines: never CR or LF.
    for (char& c : old)
        if (c == '\r' || c == '\n') c = ' ';
    const char* reply = nul ? nul + 1 : text;
    int len = int(size - size_t(reply - text));
    // The reply as the channel holds it: NUL-terminated after what was read.
    std::string held(reply, size_t(len));
    ReplyInfo info;
    memset(&info, 0, sizeof(info));
    ReplyVerdict v = judgeReply(held.c_str(), len, &info);
    if (v != kReplyIncomplete && v != kReplyOk && v != kReplyRedirect && v != kReplyBad) __builtin_trap();
    if (len > kMaxReply && v == kReplyIncomplete) __builtin_trap();  // a head without end must not grow for ever
    if (v != kReplyOk) return 0;
    if (info.headLen <= 0 || info.headLen > len) __builtin_trap();
    QSStr out;
    if (mergeCookies(held.c_str(), info.headLen, old.c_str(), out) != 0) return 0;
    const char* s = out.c_str();
    if (strpbrk(s, "\r\n")) __builtin_trap();
    return 0;
}
