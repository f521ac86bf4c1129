// Wire format of one channel, without sockets: the HTTP request that opens
// it, the judgement of the gateway's reply and its cookies, the open and
// service messages, the client's record stream (raw deflate, one sync flush
// per record) and the gateway's stream (optional gzip header, raw deflate,
// records, close marker). Every integer after the HTTP exchange is
// little-endian; IPv4 addresses travel as their four bytes in network order.
#pragma once

#include <stdint.h>
#include <zlib.h>

#include "xplatform/zrp/Buf.h"

class QSStr;

namespace zrpwire {

constexpr int kClientVersion = 4;
constexpr int kMaxRecord = 16382;       // longest record either side writes
constexpr int kPlainSlice = 16384;      // plain bytes compressed into one record
constexpr int kInflateSlice = 32768;    // plain bytes decoded at a time
constexpr int kGzipHeader = 10;         // skipped at the start of a connection's first open
constexpr int kMaxReply = 65536;        // longest HTTP reply head accepted
constexpr int kMaxHost = 2047;          // longest host text of an open or datagram
constexpr uint8_t kSessionTimeoutByte = 8;

enum OutType { kOutOpen = 0, kOutDns = 8, kOutServiceControl = 9, kOutUdpOpen = 10 };

// Service number as it travels (URL and messages): its low eight bits.
inline uint32_t wireService(int service) { return uint32_t(service) & 0xff; }

// The request head. The host text is the gateway's name, in brackets when
// it holds a ':' (numeric form when it also holds a '.'). False when the
// host or the cookie would break the head (CR, LF, control characters).
bool buildRequest(QSStr& out, int service, const char* oxaHost, const char* cookie, bool gzip);

enum ReplyVerdict {
    kReplyIncomplete = 0,  // read more
    kReplyOk = 1,          // "HTTP/1.1 200 OK" with its whole head
    kReplyRedirect = 2,    // "HTTP/1.1 302 Found": the session has timed out
    kReplyBad = 3          // anything else, or a head longer than kMaxReply
};

struct ReplyInfo {
    int headLen;       // bytes of the head, blank line included (kReplyOk)
    bool gzip;         // "Content-Encoding: gzip"
    bool haveVersion;  // "ZRP-Version" present
    uint32_t version;  // its number (0 when absent)
};

ReplyVerdict judgeReply(const char* data, int len, ReplyInfo* info);

// Builds the session cookie string after a 200 reply: the cookies the reply
// sets (each up to its first ';' within its own header line; a cookie without
// attributes gets one), then the old items the reply did not set again,
// without items named "path". 0, or 22 when a Set-Cookie value holds no '='.
int mergeCookies(const char* head, int headLen, const char* oldCookie, QSStr& out);

// Open and service messages, appended to b. False when memory ran out.
bool buildOpen(Buf* b, int service, const char* host, int hostLen, uint16_t port, uint32_t addrNet,
               uint32_t version);
bool buildLookup(Buf* b, int service, uint16_t queryId, const char* name, int nameLen, uint32_t version);
bool buildControl(Buf* b, int service, int32_t type, const uint8_t* data, uint16_t len);
bool buildUdpOpen(Buf* b, int service, uint16_t localPort);
bool buildUdpData(Buf* b, const char* host, int hostLen, uint16_t port, const uint8_t* data, uint16_t len);

// Answers in the gateway's data (after the open reply code). Each parser
// answers the bytes it used, 0 when the answer is not complete yet.
struct LookupAnswer {
    uint8_t status;
    uint16_t queryId;       // version 3 and later
    uint32_t count;         // addresses in the answer
    uint32_t addrs[8];      // the first eight, network order
};
int parseLookupAnswer(const uint8_t* p, int len, uint32_t version, LookupAnswer* out);
int parseControlAnswer(const uint8_t* p, int len, const uint8_t** data, int* dataLen);
int parseDatagram(const uint8_t* p, int len, uint32_t* senderNet, uint16_t* port, const uint8_t** data,
                  int* dataLen);

// Client to gateway: records of one open. Without compression a record is a
// plain copy. Compressed records start at level 1; a record that does not
// shrink (output at least 97 % of an input of kJudgedInput or more) turns the next kStoredRecords
// into stored blocks before compression is tried again, on a shorter record.
// The peer sees one raw-deflate stream either way.
class OutStream {
public:
    OutStream() = default;
    ~OutStream() { end(); }
    OutStream(const OutStream&) = delete;
    OutStream& operator=(const OutStream&) = delete;

    // Z_OK, or zlib's error (the stream is then plain-less: records fail).
    int begin(bool compress);
    void end();
    bool compressing() const { return m_compress; }
    // Appends one record made from up to kPlainSlice of the n plain bytes
    // (n may be 0 to flush what zlib still holds) and answers the plain
    // bytes used, or -1 when the record could not be made.
    int record(const uint8_t* plain, int n, Buf* out, int* recordLen);
    // zlib holds output that a record with no new input would carry.
    bool pending() const;
    // Records still to be stored before compression is tried again.
    int storedLeft() const { return m_storedLeft; }

    static constexpr int kStartLevel = 1;
    static constexpr int kStoredRecords = 64;
    static constexpr int kNoShrinkPercent = 97;
    // Shorter records (an open message, a lone acknowledgement) say little
    // about the data and are not judged.
    static constexpr int kJudgedInput = 512;
    // Plain bytes compressed into one record at level 1: zlib's bound for
    // this many at the channel's settings (16,216 bytes) plus a sync flush
    // stays within kMaxRecord.
    static constexpr int kCompressSlice = 14336;
    // Plain bytes of the record that tries compression again after stored ones.
    static constexpr int kTrialSlice = 4096;

private:
    // Moves zlib to level (0 or kStartLevel); any output lands in the record.
    bool setLevel(int level);

    z_stream m_z{};
    int m_level = kStartLevel;
    int m_storedLeft = 0;
    bool m_active = false;
    bool m_compress = false;
    bool m_flushOwed = false;  // the last record ended inside a sync flush
};

// Receives what the gateway's stream carries.
class InSink {
public:
    virtual ~InSink() = default;
    // Payload bytes of records, in order. False stops the decoding; the rest
    // of the input is dropped.
    virtual bool payload(const uint8_t* p, int n) = 0;
    // A close marker and the byte after it; the rest of the input is dropped.
    virtual void closeMarker(uint8_t byte) = 0;
    // Checked after each slice: true pauses the decoding (input is kept).
    virtual bool full() = 0;
};

// Gateway to client: one stream per open. The inflater is set up once per
// connection and reset only when a stream starts (a new open, or the end of
// a deflate stream inside the data).
class InStream {
public:
    enum Result { kDone = 0, kPaused = 1, kClosed = 2, kStopped = 3, kError = 4 };

    InStream() = default;
    ~InStream();
    InStream(const InStream&) = delete;
    InStream& operator=(const InStream&) = delete;

    // A new open: framing and input start afresh; with compression the
    // inflater is made or reset, and header bytes are skipped first.
    // Z_OK, or zlib's error.
    int begin(bool compressed, bool header);
    // Frees the inflater and the input (the TLS connection is gone).
    void end();
    // Keeps raw bytes for decode(). False when memory ran out.
    bool append(const uint8_t* p, int n);
    bool hasInput() const { return m_inUsed < m_inLen || m_inflateOwed; }
    // Decodes the kept input in slices of at most kInflateSlice plain bytes.
    Result decode(InSink& sink);
    // Bytes dropped after a close marker by the last decode().
    int dropped() const { return m_dropped; }
    bool compressed() const { return m_compressed; }

private:
    bool frame(const uint8_t* p, int n, InSink& sink, Result* r);
    void dropInput();

    z_stream m_z{};
    bool m_zActive = false;
    bool m_compressed = false;
    int m_headerLeft = 0;
    bool m_inflateOwed = false;  // the last slice was full: zlib may hold more
    uint8_t* m_in = nullptr;
    int m_inLen = 0, m_inUsed = 0, m_inCap = 0;
    uint8_t* m_slice = nullptr;
    // Framing.
    bool m_haveExtra = false;
    uint8_t m_extraByte = 0;
    int m_moreBytes = 0;
    bool m_awaitCloseByte = false;
    int m_dropped = 0;
};

}  // namespace zrpwire
