// LIBS: zrp qshttp qsssl qsxp
// Channel throughput over loopback, client to gateway (up) and gateway to
// client (down), for compressible and random data. The gateway side is a
// small peer in this program written with plain OpenSSL and zlib (not the
// library's codec): the Python test gateway could not keep up. Each run also
// measures, on the same data, a bare zlib stream at the channel's settings
// and a bare TLS 1.2 stream to the same peer; the figures are Mbit/s per
// core of the client side and the channel's ratio to each baseline.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/pki/TestPeers.h"
#include "xplatform/zrp/ZrpPrivate.h"
#include "xplatform/zrp/ZrpWire.h"
#include "xplatform/zrp/zrp.h"

using namespace testpeers;

namespace {

// Each direction moves 16 MiB (16777216 bytes) per run.
const size_t kBytes = 16 << 20;
// Largest record payload in the peer's down frames, and the output size of one deflate step in
// ZlibUp.
const int kRecord = 16382;

// Reads the given clock as seconds in a double, so differences between two calls are elapsed
// seconds of that clock.
double Now(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Builds each buffer once, on first use, and returns the same one after. Both use the same
// xorshift sequence from the same seed. The random buffer takes the state's low byte. The text
// buffer takes words from the phrase, shifted by 0 to 3 places (x & 3), so it repeats closely but
// not exactly. sizeof(words) - 1 leaves out the terminating NUL.
const std::string& Data(bool random) {
    static std::string text, noise;
    std::string& d = random ? noise : text;
    if (d.empty()) {
        d.resize(kBytes);
        static const char words[] = "GET /index.html HTTP/1.1 host: intranet.example accept: text/html; ";
        uint32_t x = 2463534242u;
        for (size_t i = 0; i < kBytes; i++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            d[i] = random ? char(x) : words[(i + (x & 3)) % (sizeof(words) - 1)];
        }
    }
    return d;
}

// ---------------------------------------------------------------- the peer

bool ReadFull(SSL* ssl, void* buf, size_t n) {
    // Loops until all n bytes arrive; any SSL_read result of 0 or less (close or error) gives
    // false, with the buffer partly filled.
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        int r = SSL_read(ssl, p, int(n));
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool WriteFull(SSL* ssl, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        int r = SSL_write(ssl, p, int(n));
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The gateway's side of channels (raw deflate, 2 KiB window, gzip header
// first) and of bare TLS streams; it either takes what comes (up) or sends
// what the benchmark asks for (down).
class Peer {
public:
    // TLS server capped at 1.2, with the test PKI's server certificate. Binding to port 0 lets the
    // kernel pick a free loopback port, which getsockname then reads back into port. The accept
    // thread starts last, once the listening socket is ready.
    Peer() {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_use_certificate_chain_file(ctx, Pki::Get().pem("server").c_str());
        SSL_CTX_use_PrivateKey_file(ctx, Pki::Get().key("server").c_str(), SSL_FILETYPE_PEM);
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = Loopback(0);
        bind(m_listen, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
        listen(m_listen, 16);
        socklen_t len = sizeof(sin);
        getsockname(m_listen, reinterpret_cast<struct sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
        m_accept = std::thread([this] { Accept(); });
    }
    // Shutting down the listening socket makes accept fail, so Accept returns. Joining it before
    // the connection threads means m_conns is no longer being appended to while it is walked. Each
    // connection thread ends only when its client goes away.
    ~Peer() {
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_accept.join();
        for (auto& t : m_conns) t.join();
        SSL_CTX_free(ctx);
    }

    // Down: asks the current connection to send n bytes of data.
    void Send(const std::string* data, size_t n) {
        // Requests add up until a connection takes them with TakeWork; the data pointer is
        // replaced each time.
        std::lock_guard<std::mutex> g(m_lock);
        m_data = data;
        m_toSend += n;
    }

    SSL_CTX* ctx;
    int port = 0;
    // Set by the TLS baselines around their connect; Accept reads it for each new connection.
    std::atomic<bool> raw{false};          // next connections: bare TLS, no channel protocol
    std::atomic<uint64_t> received{0};     // plain bytes taken (up)
    // Summed by Account from every connection thread, so Meter can subtract the peer's share of
    // process CPU time.
    std::atomic<int64_t> cpuNs{0};         // CPU time of the peer's threads

private:
    void Accept() {
        for (;;) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) return;
            // Read here, before this connection's handshake can finish: the
            // client resets the flag once its handshake is done.
            bool bare = raw;
            m_conns.emplace_back([this, fd, bare] { Serve(fd, bare); });
        }
    }

    // Adds this thread's CPU time since last to cpuNs, then moves last forward so the next call
    // counts only new time.
    void Account(double& last) {
        double now = Now(CLOCK_THREAD_CPUTIME_ID);
        cpuNs += int64_t((now - last) * 1e9);
        last = now;
    }

    // The CPU count starts before the handshake, so the peer's TLS setup is included in cpuNs.
    void Serve(int fd, bool bare) {
        double cpu = Now(CLOCK_THREAD_CPUTIME_ID);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (bare)
                Raw(ssl, cpu);
            else
                Channel(ssl, cpu);
        }
        Account(cpu);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
    }

    // Takes the whole pending count and clears it under the lock, so each requested byte is sent
    // by one connection only.
    size_t TakeWork() {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = m_toSend;
        m_toSend = 0;
        return n;
    }

    // Waits up to 5 ms for bytes from the client; true when some can be read.
    static bool Readable(SSL* ssl) {
        // SSL_pending covers bytes already decrypted inside OpenSSL, which poll on the socket
        // would not report.
        if (SSL_pending(ssl) > 0) return true;
        struct pollfd p = {SSL_get_fd(ssl), POLLIN, 0};
        return poll(&p, 1, 5) > 0;
    }

    void Raw(SSL* ssl, double& cpu) {
        // The client says which way with one byte.
        char way = 0;
        if (!ReadFull(ssl, &way, 1)) return;
        std::vector<char> buf(65536);
        for (;;) {
            // Only a connection opened with 'd' takes work; an up connection only reads.
            size_t n = way == 'd' ? TakeWork() : 0;
            for (size_t off = 0; off < n; off += 16384)
                if (!WriteFull(ssl, m_data->data() + (off % kBytes), std::min(size_t(16384), n - off))) return;
            // After sending, it checks for more work before reading again.
            if (n) {
                Account(cpu);
                continue;
            }
            // Nothing to read within 5 ms: it loops back to check for work again.
            if (!Readable(ssl)) continue;
            int r = SSL_read(ssl, buf.data(), int(buf.size()));
            if (r <= 0) return;
            received += uint64_t(r);
            Account(cpu);
        }
    }

    // The request head is read one byte at a time, so no byte after the blank line is taken from
    // the channel stream. It stops at 64 KiB.
    void Channel(SSL* ssl, double& cpu) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            if (SSL_read(ssl, &c, 1) != 1) return;
            head += c;
        }
        const char reply[] = "HTTP/1.1 200 OK\r\nZRP-Version: 4\r\nContent-Encoding: gzip\r\n\r\n";
        if (!WriteFull(ssl, reply, sizeof(reply) - 1)) return;
        // A request containing svc=1 gets only the reply; the peer then waits for one read (or the
        // close) and ends.
        if (head.find("svc=1 ") != std::string::npos) {
            char b;
            SSL_read(ssl, &b, 1);  // the probe closes
            return;
        }
        z_stream in, out;
        memset(&in, 0, sizeof(in));
        memset(&out, 0, sizeof(out));
        // Negative window bits select raw deflate, and 11 gives the 2 KiB window; deflate below
        // also uses memory level 5.
        inflateInit2(&in, -11);
        deflateInit2(&out, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 5, Z_DEFAULT_STRATEGY);
        std::vector<unsigned char> rec(65536), plain(1 << 17), wire(1 << 17), framed;
        // Compresses with a sync flush and writes each output buffer. It loops while a buffer came
        // back completely full, because then more output may be waiting.
        auto sendFramed = [&](const unsigned char* p, size_t n) -> bool {
            out.next_in = const_cast<unsigned char*>(p);
            out.avail_in = unsigned(n);
            do {
                out.next_out = wire.data();
                out.avail_out = unsigned(wire.size());
                deflate(&out, Z_SYNC_FLUSH);
                if (!WriteFull(ssl, wire.data(), wire.size() - out.avail_out)) return false;
            } while (out.avail_out == 0);
            return true;
        };
        const unsigned char gzip[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
        // No down data is sent until the client's first record, its open message, has been
        // answered.
        bool opened = false;
        if (WriteFull(ssl, gzip, sizeof(gzip))) {
            for (;;) {
                // Down: data on request, framed and compressed as a gateway does.
                size_t n = opened ? TakeWork() : 0;
                bool ok = true;
                // Up to four records go into one compressed send. For 16777216 bytes: 256 sends of
                // 65528 bytes, each framed as four records of 2 + 16382 bytes (65536 bytes). A
                // last send of 2048 bytes makes one record.
                for (size_t off = 0; off < n && ok;) {
                    size_t chunk = std::min(n - off, size_t(kRecord) * 4);
                    framed.clear();
                    for (size_t k = 0; k < chunk; k += kRecord) {
                        size_t r = std::min(chunk - k, size_t(kRecord));
                        // Record length goes first as two bytes, low byte first.
                        framed.push_back(uint8_t(r));
                        framed.push_back(uint8_t(r >> 8));
                        const unsigned char* src =
                            reinterpret_cast<const unsigned char*>(m_data->data()) + ((off + k) % kBytes);
                        framed.insert(framed.end(), src, src + r);
                    }
                    ok = sendFramed(framed.data(), framed.size());
                    off += chunk;
                }
                if (!ok) break;
                // After sending, it checks for more work before reading the client.
                if (n) {
                    Account(cpu);
                    continue;
                }
                if (!Readable(ssl)) continue;
                // Up: one record of the client's stream.
                unsigned char len[2];
                // An up record is a two-byte little-endian length followed by that many compressed
                // bytes.
                if (!ReadFull(ssl, len, 2)) break;
                size_t rn = len[0] | (len[1] << 8);
                // A zero length means the client is closing; the peer answers with a fixed 3-byte
                // message and stops serving.
                if (rn == 0) {
                    const unsigned char close[3] = {0, 0, 1};
                    sendFramed(close, 3);
                    break;
                }
                if (!ReadFull(ssl, rec.data(), rn)) break;
                in.next_in = rec.data();
                in.avail_in = unsigned(rn);
                size_t got = 0;
                // Inflates until an output buffer comes back less than full, counting all plain
                // bytes.
                do {
                    in.next_out = plain.data();
                    in.avail_out = unsigned(plain.size());
                    inflate(&in, Z_SYNC_FLUSH);
                    got += plain.size() - in.avail_out;
                } while (in.avail_out == 0);
                // The first record holds the open message. The peer answers with three fixed
                // bytes, reads the host length from plain[5] and plain[6], low byte first, and
                // leaves those header bytes out of the count. With a 12-byte host, 25 bytes are
                // not counted. std::min keeps got from going below zero.
                if (!opened) {
                    // The open message comes first; its answer is the code 0.
                    opened = true;
                    const unsigned char code[3] = {1, 0, 0};
                    if (!sendFramed(code, 3)) break;
                    size_t host = plain[5] | (plain[6] << 8);
                    got -= std::min(got, 1 + 4 + 2 + host + 2 + 4);
                }
                received += got;
                Account(cpu);
            }
        }
        inflateEnd(&in);
        deflateEnd(&out);
    }

    int m_listen;
    std::thread m_accept;
    std::vector<std::thread> m_conns;
    std::mutex m_lock;
    const std::string* m_data = nullptr;
    size_t m_toSend = 0;
};

// ---------------------------------------------------------------- the client

struct Client {
    // The user-data argument is ignored; the client comes from s_current. Flags set here are what
    // Pump's conditions wait on. READ_DONE adds its byte count, and WRITE_DONE with 0 bytes marks
    // that writing can resume.
    static void Callback(int type, ZRPOxa*, ZRPConnection*, ZRPCallbackInfo* info, void*) {
        Client* c = s_current;
        if (type == ZRP_ESTABLISH_DONE) c->established = info->error == 0 ? 1 : -1;
        if (type == ZRP_CONNECT_DONE) c->connected = true;
        if (type == ZRP_READ_DONE) c->readDone += uint64_t(info->u.n_bytes), c->readPending = false;
        if (type == ZRP_WRITE_DONE && info->u.n_bytes == 0) c->resumed = true;
        if (type == ZRP_DISCONNECT_DONE) zrpCleanupConnection(info->conn);
        if (type == ZRP_TEARDOWN_DONE) c->tornDown = true;
    }

    // s_current is set first so that callbacks delivered during Start find this client. For both
    // establish and connect, only a return of -2 goes on, to wait for the matching callback.
    // Establish must end with established == 1.
    bool Start(int port) {
        s_current = this;
        struct sockaddr_in sin = Loopback(port);
        oxa = zrpInitTrusting("localhost", Callback, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin),
                              Pki::Get().ca().c_str());
        if (!oxa) return false;
        zrpSetFlags(oxa, ZRP_WANT_MTSAFE_CALLBACKS);
        zrpSetSessionCookie(oxa, "QSID=bench");
        if (zrpEstablish(oxa, this) != -2 || !Pump([&] { return established != 0; }) || established != 1) return false;
        if (zrpConnect(oxa, "client.bench", 0, 443, 4, this, &conn) != -2) return false;
        return Pump([&] { return connected; });
    }

    template <typename F>
    bool Pump(F done, int ms = 30000) {
        long end = NowMs() + ms;
        while (!done()) {
            if (NowMs() > end) return false;
            struct pollfd p = {zrpGetCBHandle(oxa), POLLIN, 0};
            if (poll(&p, 1, 10) > 0) zrpGetCallbacks(oxa);
        }
        return true;
    }

    // Clearing oxa makes a second call do nothing.
    void Stop() {
        if (!oxa) return;
        zrpTearDown(oxa, nullptr);
        Pump([&] { return tornDown; });
        zrpCleanup(oxa);
        oxa = nullptr;
    }

    // Only one client can get callbacks at a time: the last one started.
    static inline Client* s_current = nullptr;
    ZRPOxa* oxa = nullptr;
    ZRPConnection* conn = nullptr;
    // 0 while pending, 1 when established, -1 on an error.
    int established = 0;
    bool connected = false, resumed = false, tornDown = false, readPending = false;
    uint64_t readDone = 0;
};

// Bare TLS client to the same peer.
struct TlsClient {
    // Pinned to TLS 1.2 at both ends and checked against the test CA as "localhost". TCP_NODELAY
    // is set before the handshake. The direction byte sent last is what Peer::Raw reads first.
    bool Start(int port, char way) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_load_verify_locations(ctx, Pki::Get().ca().c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = Loopback(port);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) return false;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set1_host(ssl, "localhost");
        SSL_set_tlsext_host_name(ssl, "localhost");
        return SSL_connect(ssl) == 1 && WriteFull(ssl, &way, 1);
    }
    ~TlsClient() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) close(fd);
        if (ctx) SSL_CTX_free(ctx);
    }
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
};

// bytes are payload bytes and wall and cpu are seconds; both rates are Mbit/s. Example: 16777216
// bytes over 0.5 CPU seconds gives 134217728 bits / 0.5 / 1e6, about 268.4 Mbit/s per core.
struct Figures {
    double bytes = 0, wall = 0, cpu = 0;
    double perCore() const { return cpu > 0 ? bytes * 8 / cpu / 1e6 : 0; }
    double rate() const { return wall > 0 ? bytes * 8 / wall / 1e6 : 0; }
};

// The client side's CPU: the process minus the peer's threads.
struct Meter {
    // Takes the wall clock, process CPU time and the peer's CPU total at construction; Add
    // measures from these.
    explicit Meter(Peer& p) : peer(p), wall(Now(CLOCK_MONOTONIC)), cpu(Now(CLOCK_PROCESS_CPUTIME_ID)),
                              peerNs(p.cpuNs.load()) {}
    void Add(Figures& f, double bytes) {
        f.bytes += bytes;
        f.wall += Now(CLOCK_MONOTONIC) - wall;
        // The peer's threads share the process, so their CPU time over the same interval is
        // subtracted.
        f.cpu += Now(CLOCK_PROCESS_CPUTIME_ID) - cpu - double(peer.cpuNs.load() - peerNs) / 1e9;
    }
    Peer& peer;
    double wall, cpu;
    int64_t peerNs;
};

// Writes in slices of up to 64 KiB. A -2 return with all of the slice taken goes straight on.
// Anything else waits for the library's resume callback. If that wait times out, the run returns
// without adding figures.
void ChannelUp(Peer& peer, Client& c, const std::string& data, Figures& f) {
    uint64_t base = peer.received.load();
    Meter m(peer);
    size_t off = 0;
    while (off < data.size()) {
        int taken = 0;
        int want = int(std::min(data.size() - off, size_t(65536)));
        int r = zrpWrite(c.conn, data.data() + off, want, &taken);
        if (r == -2) off += size_t(taken);
        if (r == -2 && taken == want) continue;
        // A full buffer: the library says with WRITE_DONE(0) when it has room.
        c.resumed = false;
        if (!c.Pump([&] { return c.resumed; })) return;
    }
    // Waits up to 60 s for the peer to count every byte; data.size() is then counted even if the
    // wait timed out.
    c.Pump([&] { return peer.received.load() - base >= data.size(); }, 60000);
    m.Add(f, double(data.size()));
}

// readDone is reset before each read, so each wait sees only that read's completion. The loop ends
// when all bytes arrive, after 60 s, or when zrpRead returns something other than 0 or -2; only
// the bytes received are counted.
void ChannelDown(Peer& peer, Client& c, const std::string& data, Figures& f) {
    std::vector<char> buf(65536);
    Meter m(peer);
    peer.Send(&data, data.size());
    uint64_t got = 0;
    long end = NowMs() + 60000;
    while (got < data.size() && NowMs() < end) {
        c.readDone = 0;
        int r = zrpRead(c.conn, buf.data(), int(buf.size()));
        if (r == 0 || r == -2) {
            c.Pump([&] { return c.readDone > 0; });
            got += c.readDone;
        } else {
            break;
        }
    }
    m.Add(f, double(got));
}

// Deflates at the channel's starting level and window, 16 KiB of input per sync flush into one
// kRecord-sized buffer. off moves only by the input consumed, so input left over goes in again on
// the next pass. Only this thread's CPU time is counted.
void ZlibUp(const std::string& data, Figures& f) {
    double t0 = Now(CLOCK_THREAD_CPUTIME_ID), w0 = Now(CLOCK_MONOTONIC);
    z_stream z;
    memset(&z, 0, sizeof(z));
    deflateInit2(&z, zrpwire::OutStream::kStartLevel, Z_DEFLATED, -11, 5, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(kRecord);
    size_t off = 0;
    while (off < data.size()) {
        size_t n = std::min(data.size() - off, size_t(16384));
        z.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data() + off));
        z.avail_in = unsigned(n);
        z.next_out = out.data();
        z.avail_out = kRecord;
        deflate(&z, Z_SYNC_FLUSH);
        off += n - z.avail_in;
        benchmark::DoNotOptimize(out.data());
    }
    deflateEnd(&z);
    f.bytes += double(data.size());
    f.cpu += Now(CLOCK_THREAD_CPUTIME_ID) - t0;
    f.wall += Now(CLOCK_MONOTONIC) - w0;
}

void ZlibDown(const std::string& data, Figures& f) {
    // What the peer sends, compressed beforehand; the inflate is measured.
    static std::string stream[2];
    // One cached stream per buffer, chosen by comparing the buffer's address with the random one.
    std::string& s = stream[&data == &Data(true)];
    if (s.empty()) {
        z_stream z;
        memset(&z, 0, sizeof(z));
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 5, Z_DEFAULT_STRATEGY);
        std::vector<unsigned char> out(1 << 18);
        // Compressed 65528 bytes (four records' worth) per sync flush, like the peer's down sends,
        // but without record framing.
        for (size_t off = 0; off < data.size(); off += size_t(kRecord) * 4) {
            z.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data() + off));
            z.avail_in = unsigned(std::min(data.size() - off, size_t(kRecord) * 4));
            do {
                z.next_out = out.data();
                z.avail_out = unsigned(out.size());
                deflate(&z, Z_SYNC_FLUSH);
                s.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    double t0 = Now(CLOCK_THREAD_CPUTIME_ID), w0 = Now(CLOCK_MONOTONIC);
    z_stream z;
    memset(&z, 0, sizeof(z));
    inflateInit2(&z, -11);
    std::vector<unsigned char> out(32768);
    // The inflate is fed 16 KiB of the stream at a time, with each output buffer drained until one
    // comes back less than full.
    for (size_t off = 0; off < s.size(); off += 16384) {
        z.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(s.data() + off));
        z.avail_in = unsigned(std::min(s.size() - off, size_t(16384)));
        do {
            z.next_out = out.data();
            z.avail_out = unsigned(out.size());
            inflate(&z, Z_SYNC_FLUSH);
            benchmark::DoNotOptimize(out.data());
        } while (z.avail_out == 0);
    }
    inflateEnd(&z);
    f.bytes += double(data.size());
    f.cpu += Now(CLOCK_THREAD_CPUTIME_ID) - t0;
    f.wall += Now(CLOCK_MONOTONIC) - w0;
}

void TlsUp(Peer& peer, const std::string& data, Figures& f) {
    // raw must be true when the peer accepts this connection; it is cleared once the handshake is
    // done, as Accept expects.
    peer.raw = true;
    TlsClient t;
    if (!t.Start(peer.port, 'u')) return;
    peer.raw = false;
    uint64_t base = peer.received.load();
    Meter m(peer);
    for (size_t off = 0; off < data.size(); off += 16384)
        WriteFull(t.ssl, data.data() + off, std::min(size_t(16384), data.size() - off));
    while (peer.received.load() - base < data.size()) usleep(100);
    m.Add(f, double(data.size()));
}

void TlsDown(Peer& peer, const std::string& data, Figures& f) {
    peer.raw = true;
    TlsClient t;
    if (!t.Start(peer.port, 'd')) return;
    peer.raw = false;
    std::vector<char> buf(65536);
    Meter m(peer);
    peer.Send(&data, data.size());
    size_t got = 0;
    while (got < data.size()) {
        int r = SSL_read(t.ssl, buf.data(), int(buf.size()));
        if (r <= 0) break;
        got += size_t(r);
    }
    // If SSL_read fails early, only the bytes received are counted.
    m.Add(f, double(got));
}

// range(0) picks the direction and range(1) the data. The channel's peer and client live only for
// the timed iterations, so their threads are joined before the baselines run. Zlib and TLS each
// run twice, whatever the iteration count, into their own Figures. A fresh peer serves the TLS
// runs.
void BM_Channel(benchmark::State& state) {
    bool down = state.range(0) != 0;
    bool random = state.range(1) != 0;
    const std::string& data = Data(random);
    Figures ch, zl, tls;
    {
        Peer peer;
        Client c;
        if (!c.Start(peer.port)) {
            state.SkipWithError("channel did not open");
            return;
        }
        for (auto _ : state) {
            if (down)
                ChannelDown(peer, c, data, ch);
            else
                ChannelUp(peer, c, data, ch);
        }
        c.Stop();
    }
    for (int i = 0; i < 2; i++) down ? ZlibDown(data, zl) : ZlibUp(data, zl);
    {
        Peer peer;
        for (int i = 0; i < 2; i++) down ? TlsDown(peer, data, tls) : TlsUp(peer, data, tls);
    }
    state.SetBytesProcessed(int64_t(ch.bytes));
    state.counters["Mbit_s"] = ch.rate();
    state.counters["Mbit_s_core"] = ch.perCore();
    state.counters["zlib_Mbit_s_core"] = zl.perCore();
    state.counters["tls_Mbit_s_core"] = tls.perCore();
    state.counters["vs_zlib"] = zl.perCore() > 0 ? ch.perCore() / zl.perCore() : 0;
    state.counters["vs_tls"] = tls.perCore() > 0 ? ch.perCore() / tls.perCore() : 0;
}

// Four fixed iterations per case, reported in milliseconds of real time, since the work spans
// several threads.
BENCHMARK(BM_Channel)
    ->ArgNames({"down", "random"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
