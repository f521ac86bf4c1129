// LIBS: zrp qsxp
// The channel codec on hostile input: the gateway's reply head and cookies,
// its record stream (compressed or not, cut into reads as the input says),
// and the answers of lookups, service control and datagrams.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "xplatform/qsxp/QSStr.h"
#include "xplatform/zrp/ZrpWire.h"

using namespace zrpwire;

namespace {

// Each payload is added to everything decoded so far, and all three answer parsers run over the
// whole of it.
struct Sink : InSink {
    std::string data;
    uint32_t version = 4;
    bool payload(const uint8_t* p, int n) override {
        data.append(reinterpret_cast<const char*>(p), size_t(n));
        // Parse what arrived the way the channel's services do.
        const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
        int left = int(data.size());
        LookupAnswer a;
        int used = parseLookupAnswer(d, left, version, &a);
        // A parser's count of used bytes must never exceed what it was given.
        if (used > left) __builtin_trap();
        uint32_t ip;
        uint16_t port;
        const uint8_t* dd;
        int dl;
        used = parseDatagram(d, left, &ip, &port, &dd, &dl);
        // A parsed datagram's data must lie inside the accumulated bytes.
        if (used > left || (used && (dd < d || dd + dl > d + left))) __builtin_trap();
        used = parseControlAnswer(d, left, &dd, &dl);
        if (used > left) __builtin_trap();
        // Cleared past 200000 bytes to bound memory; full() already reports above 100000 so the
        // decoder pauses.
        if (data.size() > 200000) data.clear();
        return true;
    }
    void closeMarker(uint8_t) override {}
    bool full() override { return data.size() > 100000; }
};

void stream(const uint8_t* data, size_t size, bool compressed) {
    if (size < 2) return;
    // The first byte sets the read size, zero meaning 1; the second byte's bit 0 asks for a
    // header, bits 1 to 3 give the version, and bit 7 restarts the stream.
    size_t piece = data[0] ? data[0] : 1;
    bool header = data[1] & 1;
    InStream in;
    if (in.begin(compressed, header) != 0) return;
    Sink sink;
    sink.version = data[1] >> 1 & 7;
    for (size_t i = 2; i < size; i += piece) {
        size_t n = size - i < piece ? size - i : piece;
        if (!in.append(data + i, int(n))) return;
        // A paused decode resumes after the sink is emptied, at most 1000 times per read.
        for (int k = 0; k < 1000; k++) {
            InStream::Result r = in.decode(sink);
            if (r != InStream::kPaused) break;
            sink.data.clear();
        }
        // Once all input is consumed and bytes remain, bit 7 begins a new headerless stream.
        if (!in.hasInput() && i + n < size && (data[1] & 0x80)) in.begin(compressed, false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    switch (mode % 3) {
    case 0: {
        ReplyInfo info;
        const char* text = reinterpret_cast<const char*>(data);
        ReplyVerdict v = judgeReply(text, int(size), &info);
        if (v == kReplyOk) {
            // An accepted head must have a length inside the input.
            if (info.headLen <= 0 || size_t(info.headLen) > size) __builtin_trap();
            QSStr out;
            mergeCookies(text, info.headLen, "QSID=abc; path=/; secure; A=1", out);
            if (strpbrk(out.c_str(), "\r\n")) __builtin_trap();
        }
        break;
    }
    case 1:
        stream(data, size, true);
        break;
    case 2:
        stream(data, size, false);
        break;
    }
    return 0;
}
