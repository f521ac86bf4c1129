// ESP packets exchanged over real UDP on loopback with an independent peer
// (esp_peer.py, written from the packet format with Python's own crypto).
// TIMEOUT: 180
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/lab/StopChild.h"

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/qsipsec/esp_test_util.h"
#include "xplatform/qsipsec/CryptoRandom.h"
#include "xplatform/qsipsec/IpsecUdpSocket.h"
#include "xplatform/qsipsec/IpsecZrSA.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

using namespace esptest;

namespace {

// The Python peer as a child process, driven line by line.
class Peer {
public:
    // Creates two close-on-exec pipes and forks; the child moves the pipe ends onto stdin and
    // stdout with dup2, which leaves those two descriptors open across exec while every other pipe
    // end closes. If pipe2 fails, the constructor returns with port 0 and no child, and SetUp then
    // fails the test.
    Peer() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::string script = std::string(KYVEL_SOURCE_DIR) + "/tests/qsipsec/esp_peer.py";
            execl("/usr/bin/python3", "python3", script.c_str(), (char*)nullptr);
            // Runs only when execl fails; _exit leaves the parent's exit handlers and buffered
            // output alone in the forked copy.
            _exit(127);
        }
        // The parent closes the child's ends so that a read on m_from sees end of file once the
        // child exits, instead of blocking on its own write end.
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
        // The peer's first line announces its UDP port as a port= field; a missing field or a
        // timed-out read ("err no_answer") leaves port at 0.
        std::map<std::string, std::string> hello = parse(readLine());
        port = hello.count("port") ? std::stoi(hello["port"]) : 0;
    }
    ~Peer() {
        // The (void)! form discards write's result; "quit" goes out before stopChild so the child
        // can end by itself.
        if (m_to >= 0) (void)!write(m_to, "quit\n", 5);
        // It ends at "quit" or at the end of its input; one that does not fails the test.
        lab::Stopped r = lab::stopChild(m_pid, "the ESP peer", &m_to, 0);
        if (r.killed) ADD_FAILURE() << r.said;
        if (m_from >= 0) close(m_from);
    }
    // Sends a command; answers the reply's fields, with "status" = ok or err.
    std::map<std::string, std::string> ask(const std::string& cmd) {
        std::string line = cmd + "\n";
        if (write(m_to, line.data(), line.size()) != ssize_t(line.size())) return {};
        return parse(readLine());
    }
    int port = 0;

private:
    // Returns one line without its newline and keeps any further buffered bytes for the next call.
    // It polls a second at a time for about 20 seconds, stops early on end of file or a read
    // error, and then returns "err no_answer", which parse turns into status=err, error=no_answer.
    std::string readLine() {
        std::string line;
        time_t end = time(nullptr) + 20;
        while (time(nullptr) < end) {
            size_t nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return line;
            }
            pollfd p = {m_from, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char b[65536];
            ssize_t n = read(m_from, b, sizeof(b));
            if (n <= 0) break;
            m_buf.append(b, size_t(n));
        }
        return "err no_answer";
    }
    // The first word becomes "status"; after "err" the second word becomes "error"; every later
    // word of the form key=value becomes a field, and words without '=' are skipped. For example
    // "err auth" gives status=err, error=auth, and "ok seq=0 data=ab" gives status=ok, seq=0,
    // data=ab. A repeated key keeps its last value.
    static std::map<std::string, std::string> parse(const std::string& line) {
        std::map<std::string, std::string> m;
        std::istringstream s(line);
        std::string w;
        s >> w;
        m["status"] = w;
        if (w == "err") {
            s >> w;
            m["error"] = w;
        }
        while (s >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
        }
        return m;
    }
    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
    std::string m_buf;
};

struct Datagram {
    Bytes bytes;
    sockaddr_in from;
};
// The dispatcher callback is a plain function with no context pointer, so received datagrams go
// into this global; each wait clears it first.
std::vector<Datagram> g_received;

// Copies the packet's bytes into an owned vector together with the sender's address, so the tests
// can inspect them after the event loop returns.
void collect(IpsecPacket& pkt, const sockaddr_in& from, IpsecUdpSocket*) {
    g_received.push_back(Datagram{Bytes(pkt.data(), pkt.data() + pkt.size()), from});
}

// Ends a dispatcher pass after at most a second when nothing else happens.
class Tick : public QsIoHandler {
public:
    Tick() : timer(this) {}
    bool handleTimer(QsIoTimer*) override { return true; }
    QsIoTimer timer;
};

// Takes the port in host order; port 0 lets the kernel pick a free one when the socket binds.
sockaddr_in loopback(int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}

class EspPeer : public ::testing::Test {
protected:
    // The fixture's members are built before SetUp runs, so the peer has already started and
    // reported its port here. The dispatcher is installed before the socket is created.
    void SetUp() override {
        IpsecUdpSocket::setDispatcher(collect);
        g_received.clear();
        sock = IpsecUdpSocket::create(loopback(0));
        ASSERT_NE(sock, nullptr);
        ASSERT_GT(peer.port, 0) << "the Python peer did not start";
    }
    // The peer member is destroyed after TearDown, so "quit" is sent only after our socket is
    // closed.
    void TearDown() override {
        if (sock) sock->close();
        IpsecUdpSocket::setDispatcher(nullptr);
    }
    // Runs the event loop until a datagram has arrived (at most a few seconds).
    bool waitDatagram() {
        // Because time() counts whole seconds, the wait lasts four to five seconds at most.
        Tick tick;
        time_t end = time(nullptr) + 5;
        while (g_received.empty() && time(nullptr) < end) {
            // The timer is re-armed on every pass so each dispatchEvent call returns even when no
            // datagram arrives and the deadline can be checked.
            tick.timer.setTimer(1);
            loop.dispatchEvent();
        }
        return !g_received.empty();
    }
    // addr() holds the kernel-chosen port in network order, hence ntohs.
    std::string ourAddr() { return "127.0.0.1:" + std::to_string(ntohs(sock->addr().sin_port)); }
    std::string peerAddr() { return "127.0.0.1:" + std::to_string(peer.port); }

    // Client SAs and the matching peer command: the peer's inbound SA is our
    // outbound one and the other way round.
    struct Sas {
        std::unique_ptr<IpsecZrSA> in, out;
        Bytes inKm, outKm;
    };
    // Each direction gets 64 fresh random bytes of key material. The inbound SPI comes from
    // allocateSpi so that lookups by SPI can find our inbound SA; the outbound SPI is fixed and
    // becomes the peer's in_spi. Our outbound key goes to the peer as in_key and our inbound key
    // as out_key. The SPIs are sent as their four bytes in memory order, with no byte swap.
    // Setting outerRemote to the peer's port makes the inbound SA accept datagrams only from that
    // address.
    Sas makeSas(int enc, int auth, int compr, int replay = 1) {
        Sas s;
        IpsecSaParams p = params(enc, auth, compr, replay);
        p.outerRemoteIp = htonl(INADDR_LOOPBACK);
        p.outerRemotePort = htons(uint16_t(peer.port));
        s.inKm = Bytes(64);
        s.outKm = Bytes(64);
        g_cryptoRandom.getBytes(s.inKm.data(), 64);
        g_cryptoRandom.getBytes(s.outKm.data(), 64);
        uint32_t inSpi = IpsecSA::allocateSpi();
        uint32_t outSpi = 0x0badf00d;
        s.in.reset(new IpsecZrSA(kIpsecInbound, p, inSpi, s.inKm.data(), 64, nullptr));
        s.out.reset(new IpsecZrSA(kIpsecOutbound, p, outSpi, s.outKm.data(), 64, nullptr));
        std::ostringstream cmd;
        cmd << "sa enc=" << enc << " auth=" << auth << " compr=" << compr << " replay=" << replay
            << " in_spi=" << tohex(reinterpret_cast<unsigned char*>(&outSpi), 4) << " in_key=" << tohex(s.outKm)
            << " out_spi=" << tohex(reinterpret_cast<unsigned char*>(&inSpi), 4) << " out_key=" << tohex(s.inKm);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_EQ(peer.ask(cmd.str())["status"], "ok");
        return s;
    }

    Peer peer;
    QsIoDispatcher loop;
    IpsecUdpSocket* sock = nullptr;
};

// Seeded, so each case produces the same bytes on every run; each byte is the low byte of one
// generator output.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 r(seed);
    Bytes b(n);
    for (auto& c : b) c = (unsigned char)r();
    return b;
}

// Repeats HTTP-like lines, which compress well, then trims the result to exactly n bytes.
Bytes textBytes(size_t n) {
    Bytes b;
    for (int i = 0; b.size() < n; i++) {
        std::string s = "GET /a/" + std::to_string(i % 13) + " HTTP/1.1\r\nHost: intranet\r\n";
        b.insert(b.end(), s.begin(), s.end());
    }
    b.resize(n);
    return b;
}

}  // namespace

TEST_F(EspPeer, EveryCipherHmacCompressionAndLengthBothWays) {
    // Two ciphers, three HMACs and three compressions give 18 SA pairs, and each pair carries all
    // nine payloads in both directions.
    const int ciphers[] = {CryptoAlg::kAES, CryptoAlg::kAES256};
    const int hmacs[] = {HmacAlg::kMD5, HmacAlg::kSHA1, HmacAlg::kSHA256};
    const int comprs[] = {ComprAlg::kNull, ComprAlg::kLZO, ComprAlg::kDeflate};
    struct Payload {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Payload> payloads = {
        {"1", Bytes(1, 0x00)},           {"14", randomBytes(14, 1)},   {"15", randomBytes(15, 2)},
        {"100", randomBytes(100, 3)},    {"300 zeros", Bytes(300, 0)}, {"301 zeros", Bytes(301, 0)},
        {"1400 random", randomBytes(1400, 4)}, {"1400 text", textBytes(1400)}, {"8000 text", textBytes(8000)},
    };
    // The peer's own choices vary: when it compresses and how it pads.
    const char* peerModes[] = {"compress=auto pad=format", "compress=always pad=minimal",
                               "compress=never pad=minimal"};
    int round = 0;
    for (int enc : ciphers) {
        for (int auth : hmacs) {
            for (int compr : comprs) {
                Sas sas = makeSas(enc, auth, compr);
                ASSERT_TRUE(sas.in->valid() && sas.out->valid());
                uint64_t seq = 0;
                for (const Payload& pl : payloads) {
                    SCOPED_TRACE(std::to_string(enc) + "/" + std::to_string(auth) + "/" + std::to_string(compr) + " " +
                                 pl.name);
                    IpsecPacket pkt;
                    // The extra reserve gives encapsulate room to add the header, IV, padding,
                    // trailer and ICV around the payload.
                    pkt.reserve(pl.bytes.size() + IpsecZrSA::kMaxOverhead);
                    pkt.append(pl.bytes.data(), pl.bytes.size());
                    ASSERT_TRUE(sas.out->encapsulate(pkt));
                    ASSERT_TRUE(sock->sendto(pkt, loopback(peer.port), 0));

                    // round runs on across SAs, but with nine payloads per SA it always gives
                    // payload index i the mode i % 3. For example "1", "100" and "1400 random"
                    // always get the first mode.
                    const char* mode = peerModes[round++ % 3];
                    std::map<std::string, std::string> r = peer.ask("echo to=" + ourAddr() + " " + mode);
                    ASSERT_EQ(r["status"], "ok") << r["error"];
                    EXPECT_EQ(r["data"], tohex(pl.bytes));
                    // Each new outbound SA starts at sequence 0, so the n-th payload on an SA
                    // carries sequence n.
                    EXPECT_EQ(r["seq"], std::to_string(seq++));
                    EXPECT_EQ(r["src"], ourAddr());
                    size_t len = pl.bytes.size();
                    // Only "301 zeros" and the text payloads compress. Next header 5 means
                    // compressed and is expected only when the SA compresses and the length is
                    // over 300; "300 zeros" therefore stays at 4.
                    bool compressible = pl.name == std::string("301 zeros") || strstr(pl.name, "text");
                    int expectNext = compr != ComprAlg::kNull && len > 300 && compressible ? 5 : 4;
                    EXPECT_EQ(r["next"], std::to_string(expectNext));
                    if (expectNext == 4) {
                        // Uncompressed, our padding brings payload plus 2 trailer bytes to a
                        // multiple of 16: length 1 gives 13, 14 gives 16 (a whole block, never 0)
                        // and 15 gives 15.
                        EXPECT_EQ(r["pad"], std::to_string(16 - (len + 2) % 16));
                    }

                    g_received.clear();
                    ASSERT_TRUE(waitDatagram());
                    IpsecPacket back;
                    back.append(g_received[0].bytes.data(), g_received[0].bytes.size());
                    // The sender's address is passed so the inbound SA can compare it with the
                    // peer address set in makeSas.
                    ASSERT_TRUE(sas.in->decapsulate(back, g_received[0].from));
                    EXPECT_EQ(tohex(back.data(), back.size()), tohex(pl.bytes));
                }
            }
        }
    }
}

TEST_F(EspPeer, ReplayedAndForeignDatagramsAreDropped) {
    LogCapture log;
    Sas sas = makeSas(CryptoAlg::kAES256, HmacAlg::kSHA256, ComprAlg::kNull);
    Bytes payload = randomBytes(200, 7);
    // The peer seals this payload with its outbound SA, which is our inbound one, and sends it to
    // us.
    ASSERT_EQ(peer.ask("send to=" + ourAddr() + " data=" + tohex(payload))["status"], "ok");
    ASSERT_TRUE(waitDatagram());
    Datagram first = g_received[0];
    IpsecPacket p;
    p.append(first.bytes.data(), first.bytes.size());
    ASSERT_TRUE(sas.in->decapsulate(p, first.from));

    // The peer sends the same datagram again: a replay.
    g_received.clear();
    // "raw" sends the given bytes unchanged, so the inbound SA sees a sequence number it has
    // already accepted.
    ASSERT_EQ(peer.ask("raw to=" + ourAddr() + " data=" + tohex(first.bytes))["status"], "ok");
    ASSERT_TRUE(waitDatagram());
    IpsecPacket again;
    again.append(g_received[0].bytes.data(), g_received[0].bytes.size());
    EXPECT_FALSE(sas.in->decapsulate(again, g_received[0].from));
    EXPECT_TRUE(log.has("has been seen in window"));

    // A fresh, valid packet from the peer, but delivered by another sender.
    g_received.clear();
    ASSERT_EQ(peer.ask("send to=127.0.0.1:9 data=" + tohex(payload))["status"], "ok");  // discarded
    ASSERT_EQ(peer.ask("send to=" + ourAddr() + " data=" + tohex(payload) + " seq=77")["status"], "ok");
    ASSERT_TRUE(waitDatagram());
    Bytes valid = g_received[0].bytes;
    // A second socket bound to another loopback port delivers bytes that are valid ESP but come
    // from an address other than the peer's.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    sockaddr_in any = loopback(0);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    g_received.clear();
    sockaddr_in to = sock->addr();
    ASSERT_EQ(sendto(other, valid.data(), valid.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              ssize_t(valid.size()));
    ASSERT_TRUE(waitDatagram());
    close(other);
    IpsecPacket foreign;
    foreign.append(g_received[0].bytes.data(), g_received[0].bytes.size());
    EXPECT_FALSE(sas.in->decapsulate(foreign, g_received[0].from));
    // The refusal left the replay state at 1, one past the accepted sequence 0, so the genuine
    // copy with sequence 77 can still pass; afterwards seq() is 77 + 1 = 78.
    EXPECT_EQ(sas.in->seq(), 1u);  // the foreign copy changed nothing
    // The same bytes from the peer's own address are accepted.
    IpsecPacket genuine;
    genuine.append(valid.data(), valid.size());
    EXPECT_TRUE(sas.in->decapsulate(genuine, loopback(peer.port)));
    EXPECT_EQ(sas.in->seq(), 78u);
}

// The 20-byte payload is sealed by our outbound SA; offset 30 lies past the 8-byte header and
// 16-byte IV, in the first ciphertext block. The peer sends the altered packet to its own port and
// then reports why it refused it.
TEST_F(EspPeer, PeerRefusesTamperedPacketsFromUs) {
    Sas sas = makeSas(CryptoAlg::kAES, HmacAlg::kSHA1, ComprAlg::kNull);
    IpsecPacket pkt;
    pkt.append("0123456789abcdef0123", 20);
    ASSERT_TRUE(sas.out->encapsulate(pkt));
    Bytes b(pkt.data(), pkt.data() + pkt.size());
    b[30] ^= 1;
    ASSERT_EQ(peer.ask("raw to=" + peerAddr() + " data=" + tohex(b))["status"], "ok");  // to itself
    std::map<std::string, std::string> r = peer.ask("recv timeout=5");
    EXPECT_EQ(r["status"], "err");
    EXPECT_EQ(r["error"], "auth");
}
