/*
 * Encodes and decodes one channel's wire format without sockets. buildRequest and judgeReply
 * handle the HTTP exchange that opens the channel, and mergeCookies carries the session cookie
 * from the reply to the next request. The build and parse functions append messages to a Buf or
 * read answers through a QSByteReader. OutStream turns plain bytes into length-prefixed records as
 * one raw-deflate stream with a sync flush per record, storing while data does not shrink.
 * InStream keeps raw gateway bytes, skips an optional header, inflates them in slices and cuts the
 * plain bytes into records for an InSink until a close marker.
 */
#include "xplatform/zrp/ZrpWire.h"

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QSStr.h"

namespace zrpwire {

namespace {

// Status lines are compared byte for byte with the start of the reply; any other status or
// spelling falls to kReplyBad.
const char k200[] = "HTTP/1.1 200 OK";
const char k302[] = "HTTP/1.1 302 Found";
const int kZlibWindowBits = -11;  // raw deflate, 2 KiB window
const int kZlibMemLevel = 5;

// Text that may stand in a header value: no control characters (CR and LF
// above all), tabs allowed.
bool header_safe(const char* s) {
    // Rejects bytes below space except tab, and DEL, so a value cannot end its header line; bytes
    // from 0x80 up pass.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7f) return false;
    return true;
}

// Stricter than header_safe: null, empty, spaces and tabs are refused as well.
bool host_safe(const char* s) {
    if (!s || !*s) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++)
        if (*p <= ' ' || *p == 0x7f) return false;
    return true;
}

// A len shorter than lit answers false without reading past data[len).
bool starts_with(const char* data, int len, const char* lit) {
    int n = int(strlen(lit));
    return len >= n && memcmp(data, lit, size_t(n)) == 0;
}

// data[0..len) is the beginning of lit.
bool is_prefix_of(const char* data, int len, const char* lit) {
    // True only while fewer bytes than lit have arrived and they match so far, e.g. "HTTP/1.1 2"
    // against k200, so judgeReply can wait for more.
    int n = int(strlen(lit));
    return len < n && memcmp(data, lit, size_t(len)) == 0;
}

// Searches by length, so the head needs no terminator; null when the needle is absent.
const char* find_in(const char* hay, int hayLen, const char* needle) {
    return static_cast<const char*>(memmem(hay, size_t(hayLen), needle, strlen(needle)));
}

// Index after the blank line that ends the head, or -1.
int head_end(const char* data, int len) {
    // Accepts both "\n\n" and "\n\r\n" as the blank line; for "A\r\n\r\nB" the '\n' at 2 is
    // followed by '\r' and then '\n' at 4, so 5, the index of 'B', is returned.
    for (int i = 0; i < len; i++) {
        if (data[i] != '\n') continue;
        int j = i + 1;
        while (j < len && data[j] == '\r') j++;
        if (j < len && data[j] == '\n') return j + 1;
    }
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The item name occurs in text as a whole name: at its start or after a
// space or ';', and followed by ';', '=' or a space.
bool has_whole_name(const QSStr& text, const char* name, int nameLen) {
    const char* t = text.c_str();
    int tl = text.length();
    // In "sid=1;id=2" the name "id" at 1 is refused because 's' precedes it, while the match at 6
    // is accepted; a match ending at the text's end never counts.
    for (int i = 0; i + nameLen <= tl; i++) {
        if (memcmp(t + i, name, size_t(nameLen)) != 0) continue;
        if (i > 0 && t[i - 1] != ' ' && t[i - 1] != ';') continue;
        if (i + nameLen == tl) continue;
        char after = t[i + nameLen];
        if (after == ';' || after == '=' || after == ' ') return true;
    }
    return false;
}

}  // namespace

bool buildRequest(QSStr& out, int service, const char* oxaHost, const char* cookie, bool gzip) {
    // The cookie may be empty but not null; the host must be nonempty.
    if (!host_safe(oxaHost) || !cookie || !header_safe(cookie)) return false;
    // Room for the longest numeric host, two brackets and the terminator; longer text makes
    // snprintf report truncation and the build fails.
    char hostText[NI_MAXHOST + 3];
    if (strchr(oxaHost, ':')) {
        const char* h = oxaHost;
        char numeric[NI_MAXHOST];
        // A ':' host that also holds a '.' is parsed numerically and printed back in getnameinfo's
        // form; if either call fails, the text is used as given.
        if (strchr(oxaHost, '.')) {
            struct addrinfo hints;
            memset(&hints, 0, sizeof(hints));
            hints.ai_flags = AI_NUMERICHOST;
            struct addrinfo* res = nullptr;
            if (getaddrinfo(oxaHost, nullptr, &hints, &res) == 0 && res) {
                if (getnameinfo(res->ai_addr, res->ai_addrlen, numeric, sizeof(numeric), nullptr, 0,
                                NI_NUMERICHOST) == 0)
                    h = numeric;
                freeaddrinfo(res);
            }
        }
        if (snprintf(hostText, sizeof(hostText), "[%s]", h) >= int(sizeof(hostText))) return false;
    } else {
        if (snprintf(hostText, sizeof(hostText), "%s", oxaHost) >= int(sizeof(hostText))) return false;
    }
    // The URL and the version header carry only the low eight bits of service; the blank line that
    // ends the head is appended last.
    out.sprintf(
        "POST /quve/js?prot=1&svc=%d HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\nConnection: close\r\n"
        "Content-Length: 256\r\nZRP-Version: %d\r\n",
        int(wireService(service)), hostText, cookie, kClientVersion);
    if (gzip) out += "Accept-encoding: gzip\r\n";
    out += "\r\n";
    return true;
}

ReplyVerdict judgeReply(const char* data, int len, ReplyInfo* info) {
    // Zeroed first, so every field stays 0 or false except what a complete 200 head sets.
    if (info) memset(info, 0, sizeof(*info));
    if (!data || len <= 0) return kReplyIncomplete;
    if (starts_with(data, len, k200)) {
        int end = head_end(data, len);
        // Without a blank line, the reply stays incomplete until kMaxReply bytes have arrived; a
        // head ending beyond kMaxReply is refused too.
        if (end < 0) return len >= kMaxReply ? kReplyBad : kReplyIncomplete;
        if (end > kMaxReply) return kReplyBad;
        if (info) {
            info->headLen = end;
            // Names are matched case-sensitively anywhere in the head, not only at a line start.
            info->gzip = find_in(data, end, "Content-Encoding: gzip") != nullptr;
            const char* v = find_in(data, end, "ZRP-Version");
            if (v) {
                info->haveVersion = true;
                const char* stop = data + end;
                // Without a colon, version stays 0 while haveVersion is true.
                const char* colon = static_cast<const char*>(memchr(v, ':', size_t(stop - v)));
                uint32_t n = 0;
                if (colon) {
                    const char* p = colon + 1;
                    while (p < stop && is_space(*p)) p++;
                    // Saturates: a huge number is no version this client knows.
                    for (; p < stop && *p >= '0' && *p <= '9'; p++) n = n >= 100000 ? 100000 : n * 10 + uint32_t(*p - '0');
                    // The last digit can carry n past the cap: "12345" then '6' gives 123456,
                    // which is cut to 100000 here.
                    if (n > 100000) n = 100000;
                }
                info->version = n;
            }
        }
        return kReplyOk;
    }
    // A 302 needs only its status line; its head is neither waited for nor measured.
    if (starts_with(data, len, k302)) return kReplyRedirect;
    if (is_prefix_of(data, len, k200) || is_prefix_of(data, len, k302)) return kReplyIncomplete;
    return kReplyBad;
}

int mergeCookies(const char* head, int headLen, const char* oldCookie, QSStr& out) {
    QSStr fresh;
    static const char kSet[] = "Set-Cookie:";
    const int kSetLen = int(sizeof(kSet) - 1);
    const char* end = head + headLen;
    const char* p = head;
    // The value is copied with its leading space up to and including the first ';'; "Set-Cookie:
    // sid=abc; Path=/" adds " sid=abc;", and a value without ';' gets one appended.
    while (p < end) {
        const char* s = find_in(p, int(end - p), kSet);
        if (!s) break;
        const char* v = s + kSetLen;
        const char* lineEnd = v;
        while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') lineEnd++;
        const char* semi = static_cast<const char*>(memchr(v, ';', size_t(lineEnd - v)));
        const char* stop = semi ? semi : lineEnd;
        // The pair must hold '=' before its first ';'; otherwise out is left untouched and 22 is
        // returned.
        if (!memchr(v, '=', size_t(stop - v))) {
            QSLOG("connect", kQSLogError, "Did not find the cookie delimiter!");
            return 22;
        }
        if (semi) {
            fresh.add(v, int(semi - v) + 1);
        } else {
            fresh.add(v, int(lineEnd - v));
            fresh.add(';');
        }
        p = lineEnd;
    }

    // A null oldCookie acts as empty.
    const char* old = oldCookie ? oldCookie : "";
    int oldLen = int(strlen(old));
    int pos = 0;
    // With fresh " sid=abc;" and old "sid=old; lang=en", "sid" is already set and skipped, and "
    // lang=en" is copied with its leading space, giving " sid=abc; lang=en".
    while (pos < oldLen) {
        int i = pos;
        while (i < oldLen && old[i] != ';' && old[i] != '=') i++;
        if (i >= oldLen) break;
        if (old[i] == ';') {
            pos = i + 1;
            continue;
        }
        int nb = pos, ne = i;
        while (nb < ne && is_space(old[nb])) nb++;
        while (ne > nb && is_space(old[ne - 1])) ne--;
        int nameLen = ne - nb;
        // Empty and lowercase "path" names resume after their '=', so their value is then passed
        // over as text holding no '='.
        if (nameLen == 0 || (nameLen == 4 && memcmp(old + nb, "path", 4) == 0)) {
            pos = i + 1;
            continue;
        }
        int itemEnd = i + 1;
        while (itemEnd < oldLen && old[itemEnd] != ';') itemEnd++;
        // With no closing ';' the item runs to the last byte, so the length below copies up to and
        // including the ';' or that last byte.
        if (itemEnd >= oldLen) itemEnd = oldLen - 1;
        if (!has_whole_name(fresh, old + nb, nameLen)) fresh.add(old + pos, itemEnd - pos + 1);
        pos = itemEnd + 1;
    }
    out = fresh;
    return 0;
}

bool buildOpen(Buf* b, int service, const char* host, int hostLen, uint16_t port, uint32_t addrNet,
               uint32_t version) {
    if (hostLen < 0 || hostLen > 0xffff) return false;
    // The old length is kept so a failed append restores it and no half message stays in b.
    int start = b->n;
    // Layout: type byte, service, 16-bit host length, host bytes, port, then for version 1 and
    // later the address.
    bool ok = bufAddUChar(b, kOutOpen) && bufAddUInt(b, wireService(service)) && bufAddUShort(b, uint16_t(hostLen)) &&
              bufAdd(b, hostLen, host) && bufAddUShort(b, port);
    // The address is the caller's four bytes as they are (network order).
    if (ok && version >= 1) ok = bufAdd(b, 4, &addrNet);
    if (!ok) b->n = start;
    return ok;
}

bool buildLookup(Buf* b, int service, uint16_t queryId, const char* name, int nameLen, uint32_t version) {
    if (nameLen < 0 || nameLen > 0xffff) return false;
    int start = b->n;
    bool ok = bufAddUChar(b, kOutDns) && bufAddUInt(b, wireService(service));
    // The query id goes only to version 3 and later, as parseLookupAnswer expects.
    if (ok && version > 2) ok = bufAddUShort(b, queryId);
    ok = ok && bufAddUShort(b, uint16_t(nameLen)) && bufAdd(b, nameLen, name);
    if (!ok) b->n = start;
    return ok;
}

bool buildControl(Buf* b, int service, int32_t type, const uint8_t* data, uint16_t len) {
    int start = b->n;
    bool ok = bufAddUChar(b, kOutServiceControl) && bufAddUInt(b, wireService(service)) && bufAddInt(b, type) &&
              bufAddUShort(b, len) && bufAdd(b, len, data);
    if (!ok) b->n = start;
    return ok;
}

bool buildUdpOpen(Buf* b, int service, uint16_t localPort) {
    int start = b->n;
    bool ok = bufAddUChar(b, kOutUdpOpen) && bufAddUInt(b, wireService(service)) && bufAddUShort(b, localPort);
    if (!ok) b->n = start;
    return ok;
}

// No type byte or service: host length, host, port, data length and data.
bool buildUdpData(Buf* b, const char* host, int hostLen, uint16_t port, const uint8_t* data, uint16_t len) {
    if (hostLen < 0 || hostLen > 0xffff) return false;
    int start = b->n;
    bool ok = bufAddUShort(b, uint16_t(hostLen)) && bufAdd(b, hostLen, host) && bufAddUShort(b, port) &&
              bufAddUShort(b, len) && bufAdd(b, len, data);
    if (!ok) b->n = start;
    return ok;
}

int parseLookupAnswer(const uint8_t* p, int len, uint32_t version, LookupAnswer* out) {
    memset(out, 0, sizeof(*out));
    // A negative len reads as empty, so every read fails and 0 is returned.
    QSByteReader r(p, len > 0 ? size_t(len) : 0);
    if (version == 0) {
        uint32_t a = 0;
        if (!r.raw32(a)) return 0;
        // Version 0 carries one raw address, zero meaning failure (status 1, count 0); exactly 4
        // bytes are used.
        out->status = a ? 0 : 1;
        out->count = a ? 1 : 0;
        out->addrs[0] = a;
        return 4;
    }
    if (!r.u8(out->status)) return 0;
    if (version > 2 && !r.le16(out->queryId)) return 0;
    // A failed lookup carries no address list.
    if (out->status != 0) return int(r.position());
    uint16_t l = 0;
    if (!r.le16(l)) return 0;
    // Null until l bytes are there, so a partial list reads as incomplete.
    const unsigned char* list = r.view(l);
    if (!list) return 0;
    // count tells all addresses but only eight are copied; a 40-byte list gives count 10. Bytes
    // beyond a multiple of four are consumed and ignored.
    out->count = l / 4u;
    for (uint32_t i = 0; i < out->count && i < 8; i++) memcpy(&out->addrs[i], list + 4 * i, 4);
    return int(r.position());
}

int parseControlAnswer(const uint8_t* p, int len, const uint8_t** data, int* dataLen) {
    QSByteReader r(p, len > 0 ? size_t(len) : 0);
    uint16_t l = 0;
    if (!r.le16(l)) return 0;
    const unsigned char* d = r.view(l);
    if (!d) return 0;
    *data = d;
    *dataLen = l;
    return int(r.position());
}

int parseDatagram(const uint8_t* p, int len, uint32_t* senderNet, uint16_t* port, const uint8_t** data,
                  int* dataLen) {
    QSByteReader r(p, len > 0 ? size_t(len) : 0);
    uint16_t l = 0;
    uint32_t ip = 0;
    uint16_t pt = 0;
    // The returned data points into p.
    if (!r.le16(l) || !r.raw32(ip) || !r.le16(pt)) return 0;
    const unsigned char* d = r.view(l);
    if (!d) return 0;
    *senderNet = ip;
    *port = pt;
    *data = d;
    *dataLen = l;
    return int(r.position());
}

// ---------------------------------------------------------------- client to gateway

int OutStream::begin(bool compress) {
    // Releases any earlier deflater and clears an owed flush, so begin may be called again.
    end();
    m_compress = compress;
    if (!compress) return Z_OK;
    memset(&m_z, 0, sizeof(m_z));
    // The level is not visible on the wire; level 6 bounds the channel at a
    // few hundred Mbit/s.
    int r = deflateInit2(&m_z, kStartLevel, Z_DEFLATED, kZlibWindowBits, kZlibMemLevel, Z_DEFAULT_STRATEGY);
    // On failure m_compress stays true with m_active false, so record answers -1.
    m_active = r == Z_OK;
    m_level = kStartLevel;
    m_storedLeft = 0;
    return r;
}

bool OutStream::setLevel(int level) {
    if (level == m_level) return true;
    // deflateParams flushes the current block first: only between records,
    // with the record's room as the output (a sync flush left nothing there).
    int r = deflateParams(&m_z, level, Z_DEFAULT_STRATEGY);
    // Z_BUF_ERROR leaves m_level unchanged, so the next record calls deflateParams again.
    if (r != Z_OK && r != Z_BUF_ERROR) return false;
    if (r == Z_BUF_ERROR) return true;  // try again before the next record
    m_level = level;
    return true;
}

void OutStream::end() {
    if (m_active) deflateEnd(&m_z);
    m_active = false;
    m_compress = false;
    m_flushOwed = false;
}

bool OutStream::pending() const {
    if (!m_active) return false;
    if (m_flushOwed) return true;
    unsigned bytes = 0;
    int bits = 0;
    // deflatePending takes a non-const stream, hence the cast.
    deflatePending(const_cast<z_stream*>(&m_z), &bytes, &bits);
    return bytes > 0 || bits > 0;
}

int OutStream::record(const uint8_t* plain, int n, Buf* out, int* recordLen) {
    *recordLen = 0;
    if (n < 0) return -1;
    if (!m_compress) {
        // Up to kMaxRecord bytes per record; 0 bytes make no record, since length 0 would be the
        // close marker.
        int take = n < kMaxRecord ? n : kMaxRecord;
        if (take == 0) return 0;
        // Reserving first lets the appends below go unchecked.
        if (!_bufReserve(out, take + 2)) return -1;
        bufAddUShort(out, uint16_t(take));
        bufAdd(out, take, plain);
        *recordLen = take;
        return take;
    }
    if (!m_active) return -1;
    // deflate writes straight into out's free space after two bytes kept for the length; out->n
    // moves only once the record is known.
    if (!_bufReserve(out, kMaxRecord + 2)) return -1;
    uint8_t* lenAt = out->data + out->n;
    m_z.next_out = lenAt + 2;
    m_z.avail_out = kMaxRecord;
    bool trial = false;
    // The level changes only when new input starts a record; a record finishing an owed flush
    // keeps the level.
    if (!m_flushOwed && n > 0) {
        // After a judged record sets 65, the next 64 records see 64 down to 1 and store; the 65th
        // sees 0, returns to kStartLevel and uses the trial slice.
        if (m_storedLeft > 0) --m_storedLeft;
        m_z.next_in = const_cast<uint8_t*>(plain);
        // avail_in is 0, so the flush from deflateParams consumes no plain bytes.
        m_z.avail_in = 0;
        bool stored = m_level == 0;
        if (!setLevel(m_storedLeft > 0 ? 0 : kStartLevel)) return -1;
        trial = stored && m_level != 0;
    }
    // The slice's worst output must fit the record, or the record ends
    // inside its flush and the next one cannot change the level. Stored
    // blocks grow by their headers; with the 2 KiB window zlib often cannot
    // fall back to a stored block at level 1, and Huffman-coded noise grows
    // by up to zlib's own bound (an eighth and a sixty-fourth).
    // The first record after stored ones only tells whether compression
    // pays again: a short one costs little when the data still does not
    // shrink.
    int slice = m_level == 0 ? kMaxRecord - 64 : trial ? kTrialSlice : kCompressSlice;
    int take = n < slice ? n : slice;
    m_z.next_in = const_cast<uint8_t*>(plain);
    m_z.avail_in = unsigned(take);
    int r = deflate(&m_z, Z_SYNC_FLUSH);
    if (r != Z_OK && r != Z_BUF_ERROR) return -1;
    // Input left unused when the record fills is for the caller to offer again from plain + used.
    int used = take - int(m_z.avail_in);
    int produced = kMaxRecord - int(m_z.avail_out);
    m_flushOwed = m_z.avail_out == 0;
    // Only compressed records with at least kJudgedInput bytes in are judged: 14336 in and 13906
    // or more out is at least 97 %, so storing starts.
    if (m_level != 0 && used >= kJudgedInput && int64_t(produced) * 100 >= int64_t(used) * kNoShrinkPercent)
        m_storedLeft = kStoredRecords + 1;
    m_z.next_in = nullptr;
    m_z.next_out = nullptr;
    // A record of length 0 would be the close marker: never made for data.
    if (produced == 0) return used;
    // The length goes little-endian into the two bytes kept before the output.
    lenAt[0] = uint8_t(produced);
    lenAt[1] = uint8_t(produced >> 8);
    out->n += produced + 2;
    *recordLen = produced;
    return used;
}

// ---------------------------------------------------------------- gateway to client

InStream::~InStream() { end(); }

void InStream::dropInput() {
    // Buffers are kept; only the read positions and the owed inflate output are cleared.
    m_inLen = m_inUsed = 0;
    m_inflateOwed = false;
}

int InStream::begin(bool compressed, bool header) {
    dropInput();
    m_haveExtra = false;
    m_extraByte = 0;
    m_moreBytes = 0;
    m_awaitCloseByte = false;
    m_dropped = 0;
    m_compressed = compressed;
    m_headerLeft = compressed && header ? kGzipHeader : 0;
    if (!compressed) return Z_OK;
    // An existing inflater is reset rather than rebuilt.
    if (m_zActive) return inflateReset(&m_z);
    memset(&m_z, 0, sizeof(m_z));
    int r = inflateInit2(&m_z, kZlibWindowBits);
    m_zActive = r == Z_OK;
    return r;
}

void InStream::end() {
    if (m_zActive) inflateEnd(&m_z);
    m_zActive = false;
    free(m_in);
    free(m_slice);
    m_in = m_slice = nullptr;
    m_inLen = m_inUsed = m_inCap = 0;
    m_compressed = false;
    m_headerLeft = 0;
}

bool InStream::append(const uint8_t* p, int n) {
    if (n <= 0) return true;
    // The consumed prefix is moved out first; the buffer then grows only to exactly unread plus
    // new bytes.
    if (m_inUsed > 0) {
        memmove(m_in, m_in + m_inUsed, size_t(m_inLen - m_inUsed));
        m_inLen -= m_inUsed;
        m_inUsed = 0;
    }
    if (n > m_inCap - m_inLen) {
        int cap = m_inLen + n;
        uint8_t* q = static_cast<uint8_t*>(realloc(m_in, size_t(cap)));
        if (!q) return false;
        m_in = q;
        m_inCap = cap;
    }
    memcpy(m_in + m_inLen, p, size_t(n));
    m_inLen += n;
    return true;
}

// Cuts plain bytes into records. False when decoding must stop (*r says why).
bool InStream::frame(const uint8_t* p, int n, InSink& sink, Result* r) {
    // A length split across slices waits in m_extraByte, unread payload in m_moreBytes, and the
    // close byte in m_awaitCloseByte, so framing carries over between calls.
    int i = 0;
    while (i < n) {
        if (m_awaitCloseByte) {
            uint8_t byte = p[i++];
            m_awaitCloseByte = false;
            // Dropped bytes are the rest of this slice plus kept, unread input.
            m_dropped = (n - i) + (m_inLen - m_inUsed);
            dropInput();
            sink.closeMarker(byte);
            *r = kClosed;
            return false;
        }
        if (m_moreBytes > 0) {
            int take = n - i < m_moreBytes ? n - i : m_moreBytes;
            m_moreBytes -= take;
            if (!sink.payload(p + i, take)) {
                dropInput();
                *r = kStopped;
                return false;
            }
            i += take;
            continue;
        }
        int len;
        if (m_haveExtra) {
            // Little-endian: bytes 0x10 0x00 make a record of 16 payload bytes.
            len = m_extraByte | (p[i] << 8);
            m_haveExtra = false;
            i += 1;
        } else if (n - i >= 2) {
            len = p[i] | (p[i + 1] << 8);
            i += 2;
        } else {
            m_extraByte = p[i];
            m_haveExtra = true;
            i += 1;
            continue;
        }
        if (len == 0)
            m_awaitCloseByte = true;
        else
            m_moreBytes = len;
    }
    return true;
}

InStream::Result InStream::decode(InSink& sink) {
    m_dropped = 0;
    Result r = kDone;
    while (hasInput()) {
        int avail = m_inLen - m_inUsed;
        // Header bytes go first, possibly across several appends: 4 kept of 10 owed leaves 6 owed.
        if (m_compressed && m_headerLeft > 0 && avail > 0) {
            int k = avail < m_headerLeft ? avail : m_headerLeft;
            m_inUsed += k;
            m_headerLeft -= k;
            continue;
        }
        if (!m_compressed) {
            int k = avail < kInflateSlice ? avail : kInflateSlice;
            const uint8_t* p = m_in + m_inUsed;
            m_inUsed += k;
            if (!frame(p, k, sink, &r)) return r;
        } else {
            if (!m_zActive) {
                dropInput();
                return kError;
            }
            if (!m_slice) {
                m_slice = static_cast<uint8_t*>(malloc(kInflateSlice));
                if (!m_slice) {
                    dropInput();
                    return kError;
                }
            }
            m_inflateOwed = false;
            // With only owed output left, inflate runs with no input to drain what it holds.
            m_z.next_in = avail ? m_in + m_inUsed : nullptr;
            m_z.avail_in = unsigned(avail);
            m_z.next_out = m_slice;
            m_z.avail_out = kInflateSlice;
            int zr = inflate(&m_z, Z_SYNC_FLUSH);
            int used = avail - int(m_z.avail_in);
            int produced = kInflateSlice - int(m_z.avail_out);
            m_z.next_in = nullptr;
            m_z.next_out = nullptr;
            m_inUsed += used;
            if (zr != Z_OK && zr != Z_STREAM_END && zr != Z_BUF_ERROR) {
                dropInput();
                return kError;
            }
            if (used == 0 && produced == 0 && zr != Z_STREAM_END) {
                // An owed slice that yielded nothing ends decoding normally.
                if (avail == 0) break;  // nothing was held back
                // Input and room left, yet no progress: the data cannot be inflated.
                dropInput();
                return kError;
            }
            // A full slice: zlib may hold more output even without new input.
            m_inflateOwed = produced == kInflateSlice;
            // A deflate stream ended inside the data: the next one starts here.
            if (zr == Z_STREAM_END && inflateReset(&m_z) != Z_OK) {
                dropInput();
                return kError;
            }
            // frame's false carries kClosed or kStopped out of decode.
            if (produced > 0 && !frame(m_slice, produced, sink, &r)) return r;
        }
        // A full sink pauses with the rest of the input kept for a later decode.
        if (hasInput() && sink.full()) return kPaused;
    }
    // Everything was consumed, so positions reset for the next append.
    dropInput();
    return kDone;
}

}  // namespace zrpwire
