// The channel's wire format without sockets: request, reply, cookies,
// messages, and both record streams (checked against zlib used directly).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "xplatform/qsxp/QSStr.h"
#include "xplatform/zrp/ZrpWire.h"

using namespace zrpwire;

namespace {

// Copies only the unread bytes, from cursor to n, which is what a reader of the buffer would take
// next.
std::string BufText(const Buf& b) { return std::string(reinterpret_cast<const char*>(b.data + b.cursor), size_t(b.n - b.cursor)); }

// Each int is cut to one char, so 0xbb or 0xff stands for a single byte.
std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s += char(x);
    return s;
}

// ---------------------------------------------------------------- request

TEST(Request, HeadIsExactlyWhatTheGatewayReads) {
    QSStr r;
    // The head puts the service in the path, the cookie text verbatim, a fixed Content-Length of
    // 256, and an Accept-encoding line only when gzip is asked for.
    ASSERT_TRUE(buildRequest(r, 4, "gw.kyvel.test", "QSID=ab; path=/", true));
    EXPECT_STREQ(
        "POST /quve/js?prot=1&svc=4 HTTP/1.1\r\nHost: gw.kyvel.test\r\nCookie: QSID=ab; path=/\r\n"
        "Connection: close\r\nContent-Length: 256\r\nZRP-Version: 4\r\nAccept-encoding: gzip\r\n\r\n",
        r.c_str());
    // Only the service's low byte reaches the path: 257 (0x101) gives svc=1 and 0x4007 gives
    // svc=7, the same byte the binary messages carry.
    ASSERT_TRUE(buildRequest(r, 257, "gw.kyvel.test", "", false));
    EXPECT_NE(nullptr, strstr(r.c_str(), "svc=1 HTTP"));
    EXPECT_EQ(nullptr, strstr(r.c_str(), "Accept-encoding"));
    ASSERT_TRUE(buildRequest(r, 0x4007, "gw.kyvel.test", "", false));
    EXPECT_NE(nullptr, strstr(r.c_str(), "svc=7 HTTP"));
}

// IPv6 literals, mapped IPv4 ones included, are bracketed on the Host line; a plain IPv4 address
// is not.
TEST(Request, HostTextForAddresses) {
    struct {
        const char* host;
        const char* line;
    } rows[] = {{"fe80::1", "Host: [fe80::1]\r\n"},
                {"::ffff:10.1.2.3", "Host: [::ffff:10.1.2.3]\r\n"},
                {"10.1.2.3", "Host: 10.1.2.3\r\n"}};
    for (auto& row : rows) {
        QSStr r;
        ASSERT_TRUE(buildRequest(r, 4, row.host, "c", true)) << row.host;
        EXPECT_NE(nullptr, strstr(r.c_str(), row.line)) << r.c_str();
    }
}

TEST(Request, TextThatWouldBreakTheHeadIsRefused) {
    QSStr r;
    // Any CR or LF in the cookie, a space in the host, an empty host or a null cookie makes
    // buildRequest return false instead of writing a head.
    EXPECT_FALSE(buildRequest(r, 4, "gw.kyvel.test", "QSID=a\r\nX-Evil: 1", true));
    EXPECT_FALSE(buildRequest(r, 4, "gw.kyvel.test", "QSID=a\n", true));
    EXPECT_FALSE(buildRequest(r, 4, "gw kyvel", "QSID=a", true));
    EXPECT_FALSE(buildRequest(r, 4, "", "QSID=a", true));
    EXPECT_FALSE(buildRequest(r, 4, "gw.kyvel.test", nullptr, true));
}

// ---------------------------------------------------------------- reply

TEST(Reply, Verdicts) {
    // Incomplete means the bytes so far can still become an accepted reply, bad that they cannot.
    // A redirect is known once its status line reads "302 Found", before the head ends, while 200
    // needs its blank line, with LF or CRLF endings.
    struct {
        const char* text;
        ReplyVerdict v;
    } rows[] = {
        {"", kReplyIncomplete},
        {"HTTP/1.1 2", kReplyIncomplete},
        {"HTTP/1.1 302 Fo", kReplyIncomplete},  // 15 bytes, still a beginning of the redirect
        {"HTTP/1.1 200 OK\r\nZRP-Version: 4\r\n", kReplyIncomplete},
        {"HTTP/1.1 200 OK\r\n\r\n", kReplyOk},
        {"HTTP/1.1 200 OK\n\n", kReplyOk},
        {"HTTP/1.1 200 OK\r\nA: b\n\r\r\n", kReplyOk},
        {"HTTP/1.1 302 Found", kReplyRedirect},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", kReplyRedirect},
        {"HTTP/1.0 200 OK\r\n\r\n", kReplyBad},
        {"HTTP/1.1 404 Not Found\r\n\r\n", kReplyBad},
        {"HTTP/1.1 500", kReplyBad},
        {"xyz", kReplyBad},
    };
    for (auto& row : rows) {
        ReplyInfo info;
        EXPECT_EQ(row.v, judgeReply(row.text, int(strlen(row.text)), &info)) << row.text;
    }
    // No head end within kMaxReply bytes past the status line is bad rather than incomplete, so a
    // reader does not wait forever; info may be null.
    std::string longHead = "HTTP/1.1 200 OK\r\n" + std::string(kMaxReply, 'a');
    EXPECT_EQ(kReplyBad, judgeReply(longHead.data(), int(longHead.size()), nullptr));
}

// Content-Encoding matches only in its exact case; ZRP-Version takes an optional space, gives 0
// with haveVersion set when not a number, is capped at 100000, and text after the blank line is
// ignored.
TEST(Reply, CompressionAndVersion) {
    struct {
        const char* text;
        bool gzip;
        bool have;
        uint32_t version;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nZRP-Version: 2\r\nContent-Encoding: gzip\r\n\r\n", true, true, 2},
        {"HTTP/1.1 200 OK\r\nZRP-Version:1\r\n\r\n", false, true, 1},
        {"HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n\r\n", false, false, 0},  // exact case
        {"HTTP/1.1 200 OK\r\nZRP-Version: x\r\n\r\n", false, true, 0},
        {"HTTP/1.1 200 OK\r\nZRP-Version: 99999999999\r\n\r\n", false, true, 100000},
        {"HTTP/1.1 200 OK\r\n\r\nZRP-Version: 3 Content-Encoding: gzip", false, false, 0},  // after the head
    };
    for (auto& row : rows) {
        ReplyInfo info;
        ASSERT_EQ(kReplyOk, judgeReply(row.text, int(strlen(row.text)), &info)) << row.text;
        EXPECT_EQ(row.gzip, info.gzip) << row.text;
        EXPECT_EQ(row.have, info.haveVersion) << row.text;
        EXPECT_EQ(row.version, info.version) << row.text;
        EXPECT_LE(info.headLen, int(strlen(row.text)));
    }
}

// The merged text puts each Set-Cookie's name=value first, with a leading space and its own ';',
// then the old items not replaced by whole name (XQSID leaves QSID in place); path and secure are
// dropped from the old text and a last old item keeps its missing ';'.
TEST(Cookies, Merge) {
    struct {
        const char* name;
        const char* head;
        const char* old;
        const char* merged;
    } rows[] = {
        {"replaces_and_keeps_others",
         "HTTP/1.1 200 OK\r\nSet-Cookie: QSID=new; path=/; secure\r\n\r\n",
         "QSID=abc; path=/; secure; QSPREAUTH=x; path=/", " QSID=new; QSPREAUTH=x;"},
        {"no_set_cookie_drops_attributes", "HTTP/1.1 200 OK\r\n\r\n", "A=1; path=/; secure", "A=1;"},
        {"without_attributes_ends_at_its_line",
         "HTTP/1.1 200 OK\r\nSet-Cookie: P=2\r\nX-Other: a;b=c\r\nSet-Cookie: Q=3; path=/\r\n\r\n", "",
         " P=2; Q=3;"},
        {"whole_names_only", "HTTP/1.1 200 OK\r\nSet-Cookie: XQSID=1\r\n\r\n", "QSID=2", " XQSID=1;QSID=2"},
        {"last_item_without_delimiter", "HTTP/1.1 200 OK\r\n\r\n", "A=1; B=2", "A=1; B=2"},
        {"empty_old", "HTTP/1.1 200 OK\r\nSet-Cookie: A=1;x\r\n\r\n", "", " A=1;"},
    };
    for (auto& row : rows) {
        QSStr out("unchanged");
        ASSERT_EQ(0, mergeCookies(row.head, int(strlen(row.head)), row.old, out)) << row.name;
        EXPECT_STREQ(row.merged, out.c_str()) << row.name;
    }
    QSStr out("unchanged");
    // A Set-Cookie with no '=' fails with 22 and leaves out as it was, so the old cookies stay
    // usable.
    const char bad[] = "HTTP/1.1 200 OK\r\nSet-Cookie: novalue\r\n\r\n";
    EXPECT_EQ(22, mergeCookies(bad, int(strlen(bad)), "A=1", out));
    EXPECT_STREQ("unchanged", out.c_str());
}

// ---------------------------------------------------------------- messages

TEST(Messages, OpenAndServiceMessages) {
    // Each message opens with a byte that differs per kind (0 open, 8 lookup, 9 control, 10 UDP
    // open), the service's low byte and three zero bytes; later numbers are little-endian,
    // addresses stay in network order.
    Buf b;
    ASSERT_TRUE(bufInit(&b, 8));
    uint32_t addr = htonl(0x0a000001);
    // Open: 2-byte host length, host, port 443 as bb 01, then the four address bytes only when the
    // last argument is 1.
    ASSERT_TRUE(buildOpen(&b, 0x104, "ab", 2, 443, addr, 1));
    EXPECT_EQ(Bytes({0, 4, 0, 0, 0, 2, 0, 'a', 'b', 0xbb, 0x01, 10, 0, 0, 1}), BufText(b));
    bufClear(&b);
    ASSERT_TRUE(buildOpen(&b, 4, "ab", 2, 443, addr, 0));
    EXPECT_EQ(Bytes({0, 4, 0, 0, 0, 2, 0, 'a', 'b', 0xbb, 0x01}), BufText(b));
    bufClear(&b);
    // Lookup: query id 0x0102 as 02 01 and name length 3; the last argument 3 includes the id and
    // 2 leaves it out.
    ASSERT_TRUE(buildLookup(&b, 257, 0x0102, "x.y", 3, 3));
    EXPECT_EQ(Bytes({8, 1, 0, 0, 0, 2, 1, 3, 0, 'x', '.', 'y'}), BufText(b));
    bufClear(&b);
    ASSERT_TRUE(buildLookup(&b, 257, 0x0102, "x.y", 3, 2));
    EXPECT_EQ(Bytes({8, 1, 0, 0, 0, 3, 0, 'x', '.', 'y'}), BufText(b));
    bufClear(&b);
    const uint8_t req[2] = {0xaa, 0xbb};
    // Control: request type -2 as four bytes fe ff ff ff, then a 2-byte data length and the data.
    ASSERT_TRUE(buildControl(&b, 0x4007, -2, req, 2));
    EXPECT_EQ(Bytes({9, 7, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 2, 0, 0xaa, 0xbb}), BufText(b));
    bufClear(&b);
    // UDP open carries only the local port, 5353 as e9 14.
    ASSERT_TRUE(buildUdpOpen(&b, 3, 5353));
    EXPECT_EQ(Bytes({10, 3, 0, 0, 0, 0xe9, 0x14}), BufText(b));
    bufClear(&b);
    // UDP data has no leading kind byte or service: host length and host, port, data length, data.
    ASSERT_TRUE(buildUdpData(&b, "h", 1, 53, req, 2));
    EXPECT_EQ(Bytes({1, 0, 'h', 53, 0, 2, 0, 0xaa, 0xbb}), BufText(b));
    // A host length of 70000 does not fit the 2-byte field, so the build fails.
    EXPECT_FALSE(buildOpen(&b, 4, "x", 70000, 1, 0, 1));
    bufFree(&b);
}

TEST(Messages, LookupAnswers) {
    // A used count of 0 means more bytes are needed, and nothing else is checked. Version 0 is a
    // bare address, all zeros meaning status 1; version 1 adds a status byte and a 2-byte list
    // length; version 3 puts a 2-byte id after the status; an odd length of 5 is consumed whole
    // while one address is counted.
    struct {
        const char* name;
        std::string bytes;
        uint32_t version;
        int used;
        int status;
        uint32_t count;
        uint16_t id;
    } rows[] = {
        {"v0", Bytes({10, 0, 0, 1, 99}), 0, 4, 0, 1, 0},
        {"v0_failed", Bytes({0, 0, 0, 0}), 0, 4, 1, 0, 0},
        {"v0_short", Bytes({10, 0}), 0, 0, 0, 0, 0},
        {"v1_two", Bytes({0, 8, 0, 10, 0, 0, 1, 10, 0, 0, 2}), 1, 11, 0, 2, 0},
        {"v1_failed", Bytes({5}), 1, 1, 5, 0, 0},
        {"v1_partial_list", Bytes({0, 8, 0, 10, 0, 0, 1}), 1, 0, 0, 0, 0},
        {"v3_id", Bytes({0, 7, 0, 4, 0, 10, 0, 0, 1}), 3, 9, 0, 1, 7},
        {"v3_failed", Bytes({2, 9, 0}), 3, 3, 2, 0, 9},
        {"v3_length_split", Bytes({0, 1, 0, 4}), 3, 0, 0, 0, 0},
        {"v3_odd_length", Bytes({0, 1, 0, 5, 0, 10, 0, 0, 1, 7}), 3, 10, 0, 1, 1},
    };
    for (auto& row : rows) {
        LookupAnswer a;
        int used = parseLookupAnswer(reinterpret_cast<const uint8_t*>(row.bytes.data()), int(row.bytes.size()),
                                     row.version, &a);
        EXPECT_EQ(row.used, used) << row.name;
        if (used == 0) continue;
        EXPECT_EQ(row.status, a.status) << row.name;
        EXPECT_EQ(row.count, a.count) << row.name;
        EXPECT_EQ(row.id, a.queryId) << row.name;
        if (row.count) {
            EXPECT_EQ(htonl(0x0a000001), a.addrs[0]) << row.name;
        }
    }
    // Ten addresses make a list length of 40, so 45 bytes are used and all ten are kept; a[7] is
    // 10.1.0.8.
    std::string ten = Bytes({0, 1, 0, 40, 0});
    for (int i = 1; i <= 10; i++) ten += Bytes({10, 1, 0, i});
    LookupAnswer a;
    ASSERT_EQ(45, parseLookupAnswer(reinterpret_cast<const uint8_t*>(ten.data()), int(ten.size()), 4, &a));
    EXPECT_EQ(10u, a.count);
    EXPECT_EQ(htonl(0x0a010008), a.addrs[7]);
}

TEST(Messages, DatagramsAndControlAnswers) {
    // Datagram: 2-byte data length 3, sender address, port 53, data, then an 'X' that belongs to
    // whatever follows.
    std::string d = Bytes({3, 0, 10, 1, 2, 3, 53, 0, 'a', 'b', 'c', 'X'});
    // Every prefix shorter than the 11-byte message returns 0 instead of a partial result.
    for (int len = 0; len < 11; len++) {
        uint32_t ip;
        uint16_t port;
        const uint8_t* data;
        int dl;
        EXPECT_EQ(0, parseDatagram(reinterpret_cast<const uint8_t*>(d.data()), len, &ip, &port, &data, &dl));
    }
    uint32_t ip = 0;
    uint16_t port = 0;
    const uint8_t* data = nullptr;
    int dl = 0;
    ASSERT_EQ(11, parseDatagram(reinterpret_cast<const uint8_t*>(d.data()), int(d.size()), &ip, &port, &data, &dl));
    EXPECT_EQ(htonl(0x0a010203), ip);
    EXPECT_EQ(53, port);
    EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(data), size_t(dl)));
    // Control answer: a 2-byte length then the data, so 3 of its 4 bytes are not enough.
    std::string c = Bytes({2, 0, 'o', 'k'});
    EXPECT_EQ(0, parseControlAnswer(reinterpret_cast<const uint8_t*>(c.data()), 3, &data, &dl));
    ASSERT_EQ(4, parseControlAnswer(reinterpret_cast<const uint8_t*>(c.data()), 4, &data, &dl));
    EXPECT_EQ(2, dl);
}

// ---------------------------------------------------------------- client's records

// Inflates the payloads of records as the gateway does (one raw stream).
std::string InflateRecords(const std::string& wire, int* records, int* maxRecord, bool* sawClose) {
    // Reads 2-byte little-endian lengths, 0 being the close marker, and feeds each payload into
    // one raw inflate stream (window bits -11), so records decode only in order as one sequence.
    z_stream z;
    memset(&z, 0, sizeof(z));
    inflateInit2(&z, -11);
    std::string out;
    size_t i = 0;
    *records = 0;
    *maxRecord = 0;
    *sawClose = false;
    while (i + 2 <= wire.size()) {
        int n = uint8_t(wire[i]) | (uint8_t(wire[i + 1]) << 8);
        i += 2;
        if (n == 0) {
            *sawClose = true;
            break;
        }
        (*records)++;
        *maxRecord = std::max(*maxRecord, n);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(wire.data() + i));
        z.avail_in = unsigned(n);
        i += size_t(n);
        char buf[65536];
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof(buf);
            // Z_BUF_ERROR is allowed because a call after an exactly full output buffer has no
            // progress to make.
            int r = inflate(&z, Z_SYNC_FLUSH);
            EXPECT_TRUE(r == Z_OK || r == Z_BUF_ERROR) << r;
            out.append(buf, sizeof(buf) - z.avail_out);
        } while (z.avail_out == 0);
    }
    inflateEnd(&z);
    return out;
}

// Deterministic data: random takes high bits of a linear congruential sequence and barely
// compresses; otherwise nine characters each repeat three times in a cycle, which compresses well.
std::string Sample(size_t n, bool random) {
    std::string s(n, 'a');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245 + 12345;
        s[i] = random ? char(x >> 16) : "abcdefgh "[(i / 3) % 9];
    }
    return s;
}

TEST(ClientRecords, CompressedRecordsStayWithinTheLimitAndInflateToTheStream) {
    for (bool random : {false, true}) {
        std::string plain = Sample(200000, random);
        OutStream out;
        ASSERT_EQ(Z_OK, out.begin(true));
        Buf wire;
        ASSERT_TRUE(bufInit(&wire, 16));
        size_t off = 0;
        int guard = 0;
        // Runs until all input is taken and nothing is pending; guard caps it at 10000 calls so a
        // stream that stops taking input fails instead of hanging.
        while ((off < plain.size() || out.pending()) && guard++ < 10000) {
            int rec = 0;
            int used = out.record(reinterpret_cast<const uint8_t*>(plain.data() + off), int(plain.size() - off), &wire,
                                  &rec);
            ASSERT_GE(used, 0);
            EXPECT_LE(used, kPlainSlice);
            EXPECT_LE(rec, kMaxRecord);
            off += size_t(used);
        }
        ASSERT_EQ(plain.size(), off);
        EXPECT_FALSE(out.pending());
        // Nothing left: no record at all (a zero length would be the close marker).
        int rec = -1;
        EXPECT_EQ(0, out.record(nullptr, 0, &wire, &rec));
        EXPECT_EQ(0, rec);
        int records = 0, maxRecord = 0;
        bool close = false;
        std::string back = InflateRecords(BufText(wire), &records, &maxRecord, &close);
        EXPECT_TRUE(back == plain) << random;
        EXPECT_FALSE(close);
        EXPECT_LE(maxRecord, kMaxRecord);
        if (!random) {
            // The repeating text must shrink below a quarter of its 200000 bytes.
            EXPECT_LT(wire.n, int(plain.size() / 4));
        }
        bufFree(&wire);
    }
}

TEST(ClientRecords, ARecordThatDoesNotShrinkStoresTheNextOnesThenCompressionIsTriedAgain) {
    // Packet-sized records: one of random bytes, then text.
    const int kPacket = 1400;
    // Text compresses; a noise record still at least kNoShrinkPercent of its size makes the next
    // kStoredRecords records stored; then a record is compressed and judged again.
    std::string noise = Sample(kPacket, true), text = Sample(kPacket, false);
    OutStream out;
    ASSERT_EQ(Z_OK, out.begin(true));
    Buf wire;
    ASSERT_TRUE(bufInit(&wire, 16));
    std::string plain;
    std::vector<int> lens;
    auto put = [&](const std::string& p) {
        int rec = 0;
        ASSERT_EQ(int(p.size()), out.record(reinterpret_cast<const uint8_t*>(p.data()), int(p.size()), &wire, &rec));
        lens.push_back(rec);
        plain += p;
    };
    put(text);
    EXPECT_LT(lens[0], kPacket / 4);
    // Noise one byte short of kJudgedInput is not judged, so the stream keeps compressing and
    // storedLeft stays 0.
    put(noise.substr(0, OutStream::kJudgedInput - 1));  // too short to judge
    EXPECT_EQ(0, out.storedLeft());
    // Indices restart here: lens[0] is text, lens[1] noise, lens[2] on stored.
    lens.clear();
    put(text);
    put(noise);
    EXPECT_GE(lens[1] * 100, kPacket * OutStream::kNoShrinkPercent);
    for (int i = 0; i < OutStream::kStoredRecords; i++) put(text);
    // Stored: text no smaller than itself, a few header bytes more.
    for (int i = 2; i < 2 + OutStream::kStoredRecords; i++) {
        EXPECT_GE(lens[size_t(i)], kPacket) << i;
        EXPECT_LE(lens[size_t(i)], kPacket + 16) << i;
    }
    // After the stored run storedLeft is 1, and the next record is compressed and judged, leaving
    // 0.
    EXPECT_EQ(1, out.storedLeft());
    put(text);
    EXPECT_LT(lens.back(), kPacket / 4);  // compressing again
    EXPECT_EQ(0, out.storedLeft());
    // Long slices while stored stay within the record limit.
    put(Sample(100000, true).substr(0, size_t(kPacket)));
    std::string big = Sample(60000, false);
    size_t off = 0;
    while (off < big.size()) {
        int rec = 0;
        int used = out.record(reinterpret_cast<const uint8_t*>(big.data() + off), int(big.size() - off), &wire, &rec);
        ASSERT_GT(used, 0);
        EXPECT_LE(rec, kMaxRecord);
        off += size_t(used);
    }
    plain += big;
    int records = 0, maxRecord = 0;
    bool close = false;
    // Stored and compressed records belong to one deflate stream: the whole wire inflates back to
    // every piece in order.
    EXPECT_TRUE(InflateRecords(BufText(wire), &records, &maxRecord, &close) == plain);
    bufFree(&wire);
}

TEST(ClientRecords, FullSlicesOfNoiseAreStoredAfterTheFirst) {
    // A writer that always has more than a record's worth waiting: every
    // record must end on its flush, or the stream never gets to change level.
    std::string plain = Sample(OutStream::kStoredRecords * 20000, true);
    OutStream out;
    ASSERT_EQ(Z_OK, out.begin(true));
    Buf wire;
    ASSERT_TRUE(bufInit(&wire, 16));
    size_t off = 0;
    std::vector<int> left, taken;
    while (off < plain.size()) {
        int rec = 0;
        int used = out.record(reinterpret_cast<const uint8_t*>(plain.data() + off), int(plain.size() - off), &wire,
                              &rec);
        ASSERT_GT(used, 0);
        EXPECT_LE(rec, kMaxRecord);
        // Nothing pending after a call means the record ended on its flush even with more input
        // waiting.
        EXPECT_FALSE(out.pending()) << "record " << left.size() << " ended inside its flush";
        off += size_t(used);
        left.push_back(out.storedLeft());
        taken.push_back(used);
    }
    // Judged on the first record, stored for the next ones, judged again on
    // a short record.
    const size_t again = size_t(OutStream::kStoredRecords) + 1;
    ASSERT_GT(left.size(), again + 1);
    // The first record takes kCompressSlice and, being noise, sets storedLeft to kStoredRecords +
    // 1; each stored record after it takes more than kCompressSlice and counts down by one.
    EXPECT_EQ(OutStream::kStoredRecords + 1, left[0]);
    EXPECT_EQ(OutStream::kCompressSlice, taken[0]);
    for (size_t i = 1; i < again; i++) {
        EXPECT_EQ(OutStream::kStoredRecords + 1 - int(i), left[i]) << i;
        EXPECT_GT(taken[i], OutStream::kCompressSlice) << i;
    }
    // At index kStoredRecords + 1 the countdown restarts: that record took only kTrialSlice and
    // was judged noise again, so the next is stored at a full slice.
    EXPECT_EQ(OutStream::kStoredRecords + 1, left[again]);
    EXPECT_EQ(OutStream::kTrialSlice, taken[again]);
    EXPECT_GT(taken[again + 1], OutStream::kCompressSlice);
    int records = 0, maxRecord = 0;
    bool close = false;
    EXPECT_TRUE(InflateRecords(BufText(wire), &records, &maxRecord, &close) == plain);
    EXPECT_LE(maxRecord, kMaxRecord);
    bufFree(&wire);
}

TEST(ClientRecords, PlainRecordsAreCopies) {
    OutStream out;
    ASSERT_EQ(Z_OK, out.begin(false));
    std::string plain = Sample(20000, true);
    Buf wire;
    ASSERT_TRUE(bufInit(&wire, 16));
    int rec = 0;
    // Uncompressed, 20000 bytes give one copied record of kMaxRecord bytes, whose header fe 3f
    // reads little-endian as 0x3ffe.
    EXPECT_EQ(kMaxRecord, out.record(reinterpret_cast<const uint8_t*>(plain.data()), int(plain.size()), &wire, &rec));
    EXPECT_EQ(kMaxRecord, rec);
    EXPECT_EQ(0xfe, wire.data[0]);
    EXPECT_EQ(0x3f, wire.data[1]);
    EXPECT_EQ(0, memcmp(wire.data + 2, plain.data(), kMaxRecord));
    EXPECT_FALSE(out.pending());
    bufFree(&wire);
}

// ---------------------------------------------------------------- gateway's stream

struct Collect : InSink {
    // Keeps payload and close-marker bytes; with stopAfterFirst, payload returns false to stop
    // after the first record, and full turns true once limit bytes are held, which makes decode
    // pause.
    std::string data;
    std::vector<int> closes;
    size_t limit = SIZE_MAX;
    bool stopAfterFirst = false;
    bool payload(const uint8_t* p, int n) override {
        data.append(reinterpret_cast<const char*>(p), size_t(n));
        return !stopAfterFirst;
    }
    void closeMarker(uint8_t byte) override { closes.push_back(byte); }
    bool full() override { return data.size() >= limit; }
};

// Each record holds at most kMaxRecord bytes behind a 2-byte little-endian length; an empty
// payload gives no record, as a zero length would read as the close marker.
std::string Frame(const std::string& payload) {
    std::string out;
    for (size_t i = 0; i < payload.size(); i += kMaxRecord) {
        size_t n = std::min(payload.size() - i, size_t(kMaxRecord));
        out += char(n & 0xff);
        out += char(n >> 8);
        out += payload.substr(i, n);
    }
    return out;
}

// The gateway's side: deflate with a sync flush per piece; finish ends the stream after each.
class GatewayStream {
public:
    // A ten-byte header goes out only before the first piece and only when header is true; the
    // data is raw deflate with window bits -11 and memory level 5.
    GatewayStream(bool header, bool finishEach) : m_header(header), m_finish(finishEach) { Reset(); }
    ~GatewayStream() { deflateEnd(&m_z); }
    std::string Piece(const std::string& framed) {
        std::string out;
        if (m_header) {
            out += Bytes({0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3});
            m_header = false;
        }
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(framed.data()));
        m_z.avail_in = unsigned(framed.size());
        char buf[65536];
        // With finishEach each piece ends its own stream and Reset starts a fresh one; otherwise
        // pieces end on a sync flush inside one stream.
        int flush = m_finish ? Z_FINISH : Z_SYNC_FLUSH;
        int r;
        do {
            m_z.next_out = reinterpret_cast<Bytef*>(buf);
            m_z.avail_out = sizeof(buf);
            r = deflate(&m_z, flush);
            out.append(buf, sizeof(buf) - m_z.avail_out);
        } while (m_z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
        if (m_finish) {
            deflateEnd(&m_z);
            Reset();
        }
        return out;
    }

private:
    void Reset() {
        memset(&m_z, 0, sizeof(m_z));
        deflateInit2(&m_z, 6, Z_DEFLATED, -11, 5, Z_DEFAULT_STRATEGY);
    }
    z_stream m_z;
    bool m_header;
    bool m_finish;
};

// Feeds the wire in pieces of the given size (0: one piece).
InStream::Result Feed(InStream& in, Collect& sink, const std::string& wire, size_t piece) {
    // Starts at kDone so an empty wire returns kDone; kClosed, kError or kStopped from any piece
    // ends the feed with the rest unsent.
    InStream::Result r = InStream::kDone;
    size_t step = piece ? piece : wire.size();
    for (size_t i = 0; i < wire.size(); i += step) {
        EXPECT_TRUE(in.append(reinterpret_cast<const uint8_t*>(wire.data() + i), int(std::min(step, wire.size() - i))));
        // A paused decode still holds input, so it is called again until the piece is done.
        do {
            r = in.decode(sink);
        } while (r == InStream::kPaused);
        if (r != InStream::kDone) return r;
    }
    return r;
}

TEST(GatewayStreamTest, DecodesWhateverTheReadsAre) {
    // Sent as three pieces, 1 byte, 70000 bytes and the rest; every mix of compression, finish per
    // piece and read size 1, 7, 4096 or whole must decode exactly, with no close marker.
    std::string payload = Bytes({0}) + Sample(100000, false) + Sample(50000, true);
    for (bool compressed : {true, false})
        for (bool finish : {false, true})
            for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(4096)}) {
                // finish only affects deflate, so one uncompressed case per read size is enough.
                if (!compressed && finish) continue;
                std::string wire;
                if (compressed) {
                    GatewayStream gs(true, finish);
                    wire = gs.Piece(Frame(payload.substr(0, 1)));
                    wire += gs.Piece(Frame(payload.substr(1, 70000)));
                    wire += gs.Piece(Frame(payload.substr(70001)));
                } else {
                    wire = Frame(payload.substr(0, 1)) + Frame(payload.substr(1));
                }
                SCOPED_TRACE(std::to_string(compressed) + "/" + std::to_string(finish) + "/" + std::to_string(piece));
                InStream in;
                ASSERT_EQ(Z_OK, in.begin(compressed, true));
                Collect sink;
                EXPECT_EQ(InStream::kDone, Feed(in, sink, wire, piece));
                EXPECT_TRUE(sink.data == payload) << compressed << finish << piece;
                EXPECT_TRUE(sink.closes.empty());
            }
}

TEST(GatewayStreamTest, CloseMarkerNeedsItsByteAndEndsTheData) {
    for (bool compressed : {true, false})
        for (size_t piece : {size_t(0), size_t(1)}) {
            // A zero length and the marker byte 8 close the stream, so "after" must not reach the
            // sink; in one read its 7 bytes (2 length bytes and 5 data) count as dropped.
            std::string framed = Frame("data") + Bytes({0, 0, 8}) + Frame("after");
            std::string wire = compressed ? GatewayStream(true, false).Piece(framed) : framed;
            InStream in;
            ASSERT_EQ(Z_OK, in.begin(compressed, true));
            Collect sink;
            InStream::Result r = Feed(in, sink, wire, piece);
            EXPECT_EQ(InStream::kClosed, r);
            EXPECT_EQ("data", sink.data);
            ASSERT_EQ(1u, sink.closes.size());
            EXPECT_EQ(8, sink.closes[0]);
            if (piece == 0) {
                EXPECT_EQ(7, in.dropped());
            }
            EXPECT_FALSE(in.hasInput());
        }
}

TEST(GatewayStreamTest, NextOpenOnTheSameConnectionHasNoHeader) {
    InStream in;
    ASSERT_EQ(Z_OK, in.begin(true, true));
    Collect first;
    std::string wire1 = GatewayStream(true, false).Piece(Frame("one") + Bytes({0, 0, 1}));
    EXPECT_EQ(InStream::kClosed, Feed(in, first, wire1, 1));
    EXPECT_EQ("one", first.data);
    // A new deflate stream, reset on the open, not in its middle.
    ASSERT_EQ(Z_OK, in.begin(true, false));
    Collect second;
    GatewayStream gs(false, false);
    std::string wire2 = gs.Piece(Frame(Bytes({0}) + "two"));
    wire2 += gs.Piece(Frame("three"));
    EXPECT_EQ(InStream::kDone, Feed(in, second, wire2, 1));
    EXPECT_EQ(Bytes({0}) + "twothree", second.data);
}

TEST(GatewayStreamTest, BadDataIsAnErrorNotASpin) {
    InStream in;
    ASSERT_EQ(Z_OK, in.begin(true, true));
    Collect sink;
    // Header then 64 bytes of 0xff: decode fails with kError and drops its input instead of
    // pausing forever.
    std::string wire = Bytes({0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3}) + std::string(64, '\xff');
    EXPECT_EQ(InStream::kError, Feed(in, sink, wire, 0));
    EXPECT_FALSE(in.hasInput());
    // A valid stream after the header, then garbage in the same read.
    InStream in2;
    ASSERT_EQ(Z_OK, in2.begin(true, false));
    GatewayStream gs(false, true);
    std::string ok = gs.Piece(Frame("fine"));
    Collect sink2;
    // A finished stream then garbage in one read: "fine" is delivered before the error.
    EXPECT_EQ(InStream::kError, Feed(in2, sink2, ok + std::string(16, '\xff'), 0));
    EXPECT_EQ("fine", sink2.data);
}

TEST(GatewayStreamTest, SmallInputThatInflatesHugelyIsDecodedInBoundedSteps) {
    const size_t kTotal = 4 << 20;
    std::string payload(kTotal, '\0');
    GatewayStream gs(true, false);
    std::string wire = gs.Piece(Frame(payload));
    // 4 MiB of zero bytes fit in under 16384 bytes of wire, appended at once.
    ASSERT_LT(wire.size(), size_t(16384));
    InStream in;
    ASSERT_EQ(Z_OK, in.begin(true, true));
    ASSERT_TRUE(in.append(reinterpret_cast<const uint8_t*>(wire.data()), int(wire.size())));
    Collect sink;
    // full() turns true at 66560 bytes, so decode pauses there; the bound allows one kInflateSlice
    // past the limit.
    sink.limit = 66560;
    size_t got = 0;
    int steps = 0;
    for (;;) {
        InStream::Result r = in.decode(sink);
        EXPECT_LE(sink.data.size(), size_t(66560 + kInflateSlice));
        got += sink.data.size();
        sink.data.clear();
        steps++;
        if (r == InStream::kDone) break;
        ASSERT_EQ(InStream::kPaused, r);
        ASSERT_TRUE(in.hasInput());
    }
    EXPECT_EQ(kTotal, got);
    // A decoder that ignored full() would finish in one step; more than 10 shows it paused
    // repeatedly.
    EXPECT_GT(steps, 10);
}

TEST(GatewayStreamTest, StoppingDropsTheRest) {
    InStream in;
    ASSERT_EQ(Z_OK, in.begin(false, false));
    Collect sink;
    // payload returns false after "abc", so decode reports kStopped and the "def" record goes with
    // the rest of the input.
    sink.stopAfterFirst = true;
    std::string wire = Frame("abc") + Frame("def");
    EXPECT_EQ(InStream::kStopped, Feed(in, sink, wire, 0));
    EXPECT_EQ("abc", sink.data);
    EXPECT_FALSE(in.hasInput());
}

}  // namespace
