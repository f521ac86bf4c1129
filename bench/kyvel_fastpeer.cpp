// A fast gateway side for tunnel benchmarks only (correctness is proven
// against the Python test gateway): TLS channels with the channel records,
// the gateway's key-management messages and ESP built from the project's own
// SA code, serving a tun device. One thread, one poll loop.
//
//   kyvel_fastpeer --bind ADDR --cert PEM --key PEM --tun NAME [--ssl-only]
//                  [--client-ip A] [--route NET/MASK] [--mtu N]
//
// Prints "PORT 443" when it listens; ends on SIGTERM or when stdin closes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "xplatform/qsipsec/IpsecSA.h"
#include "xplatform/qsipsec/IpsecZrSA.h"

namespace {

// Command codes read from offset 4 of each channel message header. kData carries one raw IP
// packet, kConnect the configuration this side sends, kKeyExch the client's SPI and nonce, and
// kInfo the client's mode choice.
const uint32_t kData = 300, kConnect = 301, kKeyExch = 302, kInfo = 303;
// Bytes in a channel message header; the body length sits in its last four bytes, at offset 16.
const size_t kHeader = 20;
// Largest payload per channel record. The length is written as two little-endian bytes, so a
// 40000-byte stream becomes records of 16382, 16382 and 7236 bytes.
const int kMaxRecord = 16382;

// Set only by the SIGTERM handler. run checks it once per pass, and the 1000 ms poll timeout
// bounds how long that takes.
volatile sig_atomic_t g_stop = 0;

// Big-endian appenders and reader used by the message encoders; put16be writes the high byte
// first, so 0x012c gives bytes 01 2c.
void put16be(std::string& s, uint16_t v) {
    s.push_back(char(v >> 8));
    s.push_back(char(v));
}
void put32be(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; i--) s.push_back(char(v >> (8 * i)));
}
uint32_t get32be(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// Encodes one TLV item as a 2-byte big-endian type, a 4-byte big-endian length, then the value, so
// attr(2, be32(1400)) is 10 bytes.
std::string attr(uint16_t t, const std::string& v) {
    std::string s;
    put16be(s, t);
    put32be(s, uint32_t(v.size()));
    return s + v;
}
// A group uses the same framing as an attribute, with concatenated attributes as its value;
// findAttr walks both levels.
std::string group(uint16_t t, const std::string& body) { return attr(t, body); }
std::string be32(uint32_t v) {
    std::string s;
    put32be(s, v);
    return s;
}
// Copies the four bytes of an address already in network order, so no byte swap happens here.
std::string ip4(uint32_t net) { return std::string(reinterpret_cast<const char*>(&net), 4); }

// First value of group/attribute in a TLV body.
bool findAttr(const std::string& b, uint16_t gt, uint16_t at, std::string& out) {
    // Walks the top-level items until one has type gt, then searches only that group's value for
    // type at. Later groups of the same type are never examined, and a length running past the
    // buffer or the group ends the search with false.
    size_t off = 0;
    while (off + 6 <= b.size()) {
        uint16_t t = uint16_t(uint8_t(b[off]) << 8 | uint8_t(b[off + 1]));
        uint32_t l = get32be(reinterpret_cast<const unsigned char*>(b.data() + off + 2));
        off += 6;
        // The length is compared with the remaining size instead of being added to off, so a huge
        // length cannot wrap the offset.
        if (l > b.size() - off) return false;
        if (t == gt) {
            size_t a = off, end = off + l;
            while (a + 6 <= end) {
                uint16_t t2 = uint16_t(uint8_t(b[a]) << 8 | uint8_t(b[a + 1]));
                uint32_t l2 = get32be(reinterpret_cast<const unsigned char*>(b.data() + a + 2));
                a += 6;
                if (l2 > end - a) return false;
                if (t2 == at) {
                    out = b.substr(a, l2);
                    return true;
                }
                a += l2;
            }
            return false;
        }
        off += l;
    }
    return false;
}

// Settings from the command line. Addresses and the route net and mask are stored in network byte
// order, as inet_pton writes them.
struct Options {
    std::string bind = "0.0.0.0", cert, key, tun;
    bool sslOnly = false;
    uint32_t clientIp = 0, routeNet = 0, routeMask = 0, mtu = 1400;
};

struct Peer;

// One TLS connection: the request head, then (service 4) the channel.
struct Conn {
    // The destructor frees the SSL object and closes this socket, so a Conn must leave conns
    // exactly once.
    int fd = -1;
    SSL* ssl = nullptr;
    // handshaken is set after SSL_accept succeeds, replied once the HTTP head is answered, opened
    // after the open message, tunnel on the one channel carrying key management and data, and dead
    // so that run drops the connection at the end of its pass.
    bool handshaken = false, replied = false, opened = false, tunnel = false, dead = false;
    std::string head;         // request head while it comes in
    std::string in;           // client records not framed yet
    std::string plain;        // inflated client bytes not parsed yet
    std::string out;          // TLS bytes owed to the client
    bool compress = false;
    // Initialised only in onHead when the client asks for gzip; zInit records this, so the
    // destructor ends the streams only then.
    z_stream inf{}, def{};
    bool zInit = false;
    bool gzipHeaderSent = false;

    ~Conn() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) close(fd);
        if (zInit) {
            inflateEnd(&inf);
            deflateEnd(&def);
        }
    }
};

// Holds all state of the single-threaded gateway. start opens the sockets and the tun device, run
// polls them, and the handlers run calls move bytes between the TLS connections, the UDP socket
// and the tun device.
struct Peer {
    Options opt;
    SSL_CTX* ctx = nullptr;
    int lfd = -1, udp = -1, tun = -1;
    std::vector<std::unique_ptr<Conn>> conns;
    // Non-owning pointer into conns. At most one connection becomes the tunnel, and run clears
    // this pointer and the SAs when that connection dies.
    Conn* tunnelConn = nullptr;
    // Key management and ESP.
    uint32_t ownSpi = 0;
    unsigned char ownNonce[64];
    // Source field taken from the client's messages. It stays four zero bytes until the client
    // sends a non-zero one, and sendKmp sends zeros instead for the first message.
    std::string clientPort = std::string(4, '\0');
    std::unique_ptr<IpsecZrSA> inSa, outSa;
    IpsecSaParams params;
    bool espMode = false;
    sockaddr_in clientUdp{};
    bool clientUdpKnown = false;
    // Scratch buffers shared by fromTun and fromUdp. Each is used within a single call only, so
    // the one thread keeps them from clashing.
    std::vector<unsigned char> buf = std::vector<unsigned char>(70000), buf2 = std::vector<unsigned char>(70000);

    // ---- channel output
    void sendStream(Conn* c, const std::string& bytes) {
        // Records, then the connection's deflate stream as stored blocks: the
        // client inflates as it would a compressed one; the peer stays cheap.
        std::string recs;
        size_t off = 0;
        while (off < bytes.size()) {
            // Each chunk gets a 2-byte little-endian length prefix; empty input yields no records.
            size_t n = std::min(bytes.size() - off, size_t(kMaxRecord));
            recs.push_back(char(n & 0xff));
            recs.push_back(char(n >> 8));
            recs.append(bytes, off, n);
            off += n;
        }
        if (!c->compress) {
            c->out += recs;
            return;
        }
        if (!c->gzipHeaderSent) {
            static const unsigned char gz[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
            c->out.append(reinterpret_cast<const char*>(gz), 10);
            c->gzipHeaderSent = true;
        }
        // The whole record bytes pass through the deflate stream. The loop repeats while output
        // fills tmp or input remains, and Z_SYNC_FLUSH ends each call on a byte boundary so the
        // client can inflate everything sent so far.
        c->def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(recs.data()));
        c->def.avail_in = uInt(recs.size());
        unsigned char tmp[65536];
        do {
            c->def.next_out = tmp;
            c->def.avail_out = sizeof(tmp);
            deflate(&c->def, Z_SYNC_FLUSH);
            c->out.append(reinterpret_cast<char*>(tmp), sizeof(tmp) - c->def.avail_out);
        } while (c->def.avail_out == 0 || c->def.avail_in > 0);
    }

    void sendKmp(uint32_t cmd, const std::string& body, bool first = false) {
        if (!tunnelConn) return;
        std::string m;
        // Header layout is two zero 16-bit words, the command at offset 4, a fixed four-byte
        // field, the port field, then the body length at offset 16, 20 bytes in all.
        put16be(m, 0);
        put16be(m, 0);
        put32be(m, cmd);
        m.append("\x4b\0\0\0", 4);
        m += first ? std::string(4, '\0') : clientPort;
        put32be(m, uint32_t(body.size()));
        sendStream(tunnelConn, m + body);
    }

    void sendConfig() {
        std::string g1 = group(1, attr(1, ip4(opt.clientIp)) + attr(2, ip4(htonl(0xffffff00u))) +
                                      attr(3, ip4(htonl(ntohl(opt.clientIp) & 0xffffff00u) | htonl(1))));
        std::string g3 = group(3, attr(1, std::string(1, '\0')) + attr(2, std::string(1, '\0')) +
                                      attr(3, ip4(opt.routeNet) + ip4(opt.routeMask)));
        // Group 6 carries the MTU as a big-endian 32-bit value.
        std::string g6 = group(6, attr(2, be32(opt.mtu)));
        std::string body = g1 + g3 + g6;
        if (!opt.sslOnly) {
            sockaddr_in a{};
            socklen_t l = sizeof(a);
            // The UDP port is sent as the two bytes of sin_port, which are already in network
            // order.
            getsockname(udp, reinterpret_cast<sockaddr*>(&a), &l);
            std::string sa = attr(1, std::string(1, '\2')) + attr(2, std::string(1, '\2')) +
                             attr(3, std::string(1, '\0')) + attr(4, std::string(reinterpret_cast<char*>(&a.sin_port), 2)) +
                             attr(5, be32(0)) + attr(6, be32(0)) + attr(7, be32(64)) + attr(8, be32(30)) +
                             attr(9, be32(5)) + attr(10, be32(1)) + attr(11, be32(0));
            // A new connect message restarts key management. Old SAs and ESP mode are dropped
            // before a fresh SPI and a 64-byte nonce are made, and onKeyExchange later pairs these
            // with the client's.
            inSa.reset();
            outSa.reset();
            espMode = false;
            ownSpi = IpsecSA::allocateSpi();
            RAND_bytes(ownNonce, sizeof(ownNonce));
            body += group(8, sa) + group(7, attr(1, std::string(reinterpret_cast<char*>(&ownSpi), 4)) +
                                                 attr(2, std::string(reinterpret_cast<char*>(ownNonce), 64)));
        }
        // first=true sends the port field as zeros.
        sendKmp(kConnect, body, true);
    }

    void onKeyExchange(const std::string& body) {
        std::string spi, nonce;
        // Both values must come from group 7 with exact sizes of 4 and 64 bytes. Otherwise the
        // message is logged and ignored, and any current SAs stay as they are.
        if (!findAttr(body, 7, 1, spi) || !findAttr(body, 7, 2, nonce) || spi.size() != 4 || nonce.size() != 64) {
            fprintf(stderr, "fastpeer: bad 302\n");
            return;
        }
        IpsecSaParamsSetClientDefaults(params);
        params.encrType = 2;
        params.authType = 2;
        params.comprType = 0;
        params.replayWindowSize = 64;
        uint32_t cspi;
        // The SPI keeps the byte order it had in the message, just as ownSpi was sent as its raw
        // bytes.
        memcpy(&cspi, spi.data(), 4);
        // The inbound SA is keyed by this side's SPI and nonce and the outbound one by the
        // client's, so each direction uses the SPI its receiver announced.
        inSa.reset(new IpsecZrSA(kIpsecInbound, params, ownSpi, ownNonce, 64, nullptr));
        outSa.reset(new IpsecZrSA(kIpsecOutbound, params, cspi,
                                  reinterpret_cast<const unsigned char*>(nonce.data()), 64, nullptr));
        if (!inSa->valid() || !outSa->valid()) fprintf(stderr, "fastpeer: SAs refused\n");
    }

    void onKmp(uint32_t cmd, const std::string& src, const std::string& body) {
        // A zero source leaves the remembered port alone.
        if (src != std::string(4, '\0')) clientPort = src;
        if (cmd == kData) {
            if (tun >= 0 && !body.empty()) {
                // A data message's body is one IP packet, written to the tun as it is; a short or
                // failed write is ignored.
                ssize_t r = write(tun, body.data(), body.size());
                (void)r;
            }
        } else if (cmd == kKeyExch) {
            onKeyExchange(body);
        } else if (cmd == kInfo) {
            std::string mode;
            // Tun traffic goes over ESP only when the client selects mode 1 and an outbound SA
            // exists; any other value turns ESP off.
            if (findAttr(body, 6, 1, mode) && mode.size() == 1) espMode = mode[0] == 1 && outSa;
        }
    }

    // ---- channel input
    void onPlain(Conn* c) {
        size_t off = 0;
        // The open message is parsed once per connection. Until all of it has arrived the function
        // returns and keeps the bytes.
        if (!c->opened) {
            // Open message: type, service u32, host length u16, host, port u16, address.
            if (c->plain.size() < 7) return;
            // The host length is little-endian in bytes 5 and 6; with a 9-byte host, need is 7 + 9
            // + 2 + 4 = 22 bytes.
            size_t hl = uint8_t(c->plain[5]) | size_t(uint8_t(c->plain[6])) << 8;
            size_t need = 7 + hl + 2 + 4;
            if (c->plain.size() < need) return;
            // The service is taken from byte 1 alone.
            uint32_t svc = uint8_t(c->plain[1]);
            off = need;
            c->opened = true;
            // Every opened connection gets reply code 0. Only the first service-4 connection,
            // while no tunnel is active, becomes the tunnel and triggers the configuration.
            sendStream(c, std::string(1, '\0'));  // open reply code 0
            if (svc == 4 && !tunnelConn) {
                c->tunnel = true;
                tunnelConn = c;
                sendConfig();
            }
        }
        if (c->tunnel) {
            // Complete messages go to onKmp in order; a partial one stays in plain until more
            // bytes come.
            while (c->plain.size() - off >= kHeader) {
                const unsigned char* h = reinterpret_cast<const unsigned char*>(c->plain.data() + off);
                uint32_t cmd = get32be(h + 4), len = get32be(h + 16);
                if (c->plain.size() - off - kHeader < len) break;
                onKmp(cmd, c->plain.substr(off + 8, 4), c->plain.substr(off + kHeader, len));
                off += kHeader + len;
            }
        } else {
            // Bytes on non-tunnel connections are discarded.
            off = c->plain.size();
        }
        c->plain.erase(0, off);
    }

    void onRecords(Conn* c) {
        size_t off = 0;
        // Records are parsed while a length prefix and its whole payload are present; the rest
        // stays in in for the next read.
        while (c->in.size() - off >= 2) {
            size_t n = uint8_t(c->in[off]) | size_t(uint8_t(c->in[off + 1])) << 8;
            // A zero length marks the connection dead, and bytes after it are never parsed.
            if (n == 0) {
                c->dead = true;  // the client's close marker
                break;
            }
            if (c->in.size() - off - 2 < n) break;
            const char* p = c->in.data() + off + 2;
            if (c->compress) {
                c->inf.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
                c->inf.avail_in = uInt(n);
                unsigned char tmp[65536];
                do {
                    c->inf.next_out = tmp;
                    c->inf.avail_out = sizeof(tmp);
                    // Z_BUF_ERROR means no progress was possible and is not fatal, while any other
                    // error drops the connection. The loop repeats while the inflater fills all of
                    // tmp.
                    int r = inflate(&c->inf, Z_SYNC_FLUSH);
                    if (r != Z_OK && r != Z_BUF_ERROR) {
                        fprintf(stderr, "fastpeer: inflate %d\n", r);
                        c->dead = true;
                        return;
                    }
                    c->plain.append(reinterpret_cast<char*>(tmp), sizeof(tmp) - c->inf.avail_out);
                } while (c->inf.avail_out == 0);
            } else {
                c->plain.append(p, n);
            }
            off += 2 + n;
        }
        // Consumed records are removed before onPlain runs. onPlain also runs when no record
        // completed, so leftover plain bytes still get handled.
        c->in.erase(0, off);
        onPlain(c);
    }

    void onHead(Conn* c) {
        // The head is buffered until the blank line; more than 65536 bytes without one drops the
        // connection.
        size_t e = c->head.find("\r\n\r\n");
        if (e == std::string::npos) {
            if (c->head.size() > 65536) c->dead = true;
            return;
        }
        std::string rest = c->head.substr(e + 4);
        std::string h = c->head.substr(0, e + 4);
        // The match is exact and case-sensitive on this header spelling.
        c->compress = h.find("Accept-encoding: gzip") != std::string::npos;
        std::string reply = "HTTP/1.1 200 OK\r\nZRP-Version: 4\r\n";
        if (c->compress) reply += "Content-Encoding: gzip\r\n";
        reply += "\r\n";
        c->out += reply;
        c->replied = true;
        if (c->compress) {
            // Negative window bits select raw deflate with no zlib wrapper. Deflate level 0 writes
            // stored blocks, and sendStream supplies the gzip header.
            inflateInit2(&c->inf, -11);
            deflateInit2(&c->def, 0, Z_DEFLATED, -11, 5, Z_DEFAULT_STRATEGY);
            c->zInit = true;
        }
        // Bytes already read past the head are the first channel records.
        c->in = rest;
        onRecords(c);
    }

    void readConn(Conn* c) {
        if (!c->handshaken) {
            // The handshake advances on readable events; a want-read or want-write result waits
            // for the next poll.
            int r = SSL_accept(c->ssl);
            if (r == 1) {
                c->handshaken = true;
            } else {
                int e = SSL_get_error(c->ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) c->dead = true;
                return;
            }
        }
        char b[65536];
        // At most 64 reads per call, so one busy connection cannot starve the others in a pass.
        for (int i = 0; i < 64 && !c->dead; i++) {
            int n = SSL_read(c->ssl, b, sizeof(b));
            if (n <= 0) {
                int e = SSL_get_error(c->ssl, n);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) c->dead = true;
                break;
            }
            // Until the head is answered, read bytes go to head. onHead then moves the rest to in,
            // so later reads go straight to in.
            if (!c->replied) {
                c->head.append(b, size_t(n));
                onHead(c);
            } else {
                c->in.append(b, size_t(n));
                onRecords(c);
            }
        }
    }

    void flushConn(Conn* c) {
        // Nothing is written before the handshake completes; bytes queue in out meanwhile.
        while (!c->out.empty() && c->handshaken) {
            // Partial-write mode lets n be less than asked for, and the moving-buffer mode allows
            // a retry after erase shifts out.data().
            int n = SSL_write(c->ssl, c->out.data(), int(std::min(c->out.size(), size_t(1 << 20))));
            if (n <= 0) {
                int e = SSL_get_error(c->ssl, n);
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) c->dead = true;
                return;
            }
            c->out.erase(0, size_t(n));
        }
    }

    // ---- packets
    void fromTun() {
        for (int i = 0; i < 64; i++) {
            // Packets are read after room for an ESP header and IV at the front of buf.
            unsigned char* p = buf.data() + IpsecZrSA::kEspHdrLen + IpsecZrSA::kMaxIv;
            ssize_t n = read(tun, p, 65535);
            if (n <= 0) return;
            // ESP needs the mode, an outbound SA and a client address learnt from an authenticated
            // datagram. Otherwise the packet goes over the channel if one exists, or is dropped.
            if (espMode && outSa && clientUdpKnown) {
                size_t m = outSa->encapsulate(buf2.data(), buf2.size(), p, size_t(n));
                if (m) sendto(udp, buf2.data(), m, 0, reinterpret_cast<sockaddr*>(&clientUdp), sizeof(clientUdp));
            } else if (tunnelConn) {
                sendKmp(kData, std::string(reinterpret_cast<char*>(p), size_t(n)));
                // Reading stops once more than 8 MiB is queued. run also stops polling the tun at
                // that size, and reading resumes once flushConn drains the queue.
                if (tunnelConn->out.size() > (8u << 20)) return;  // let the channel drain
            }
        }
    }

    void fromUdp() {
        for (int i = 0; i < 64; i++) {
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(udp, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0) return;
            // With no inbound SA, or under 8 bytes, a datagram is dropped without being
            // decapsulated.
            if (!inSa || size_t(n) < 8) continue;
            int m = inSa->decapsulate(buf2.data(), buf2.size(), buf.data(), size_t(n));
            if (m < 0) continue;
            // The client address is learnt only from datagrams that decapsulate, and it follows
            // the latest such source.
            clientUdp = from;
            clientUdpKnown = true;
            // A one-byte zero payload is a keep-alive and is never written to the tun.
            if (m == 1 && buf2[0] == 0) {
                // A keep-alive: answered, which proves the path to the client.
                unsigned char ka = 0;
                size_t k = outSa ? outSa->encapsulate(buf.data(), buf.size(), &ka, 1) : 0;
                if (k) sendto(udp, buf.data(), k, 0, reinterpret_cast<sockaddr*>(&from), fl);
                continue;
            }
            ssize_t w = write(tun, buf2.data(), size_t(m));
            (void)w;
        }
    }

    bool start() {
        ctx = SSL_CTX_new(TLS_server_method());
        // Only TLS 1.2 is offered.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_CTX_use_certificate_chain_file(ctx, opt.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, opt.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            fprintf(stderr, "fastpeer: certificate or key refused\n");
            return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, opt.bind.c_str(), &a.sin_addr);
        // The TCP port is fixed at 443 whatever the options, and the UDP socket below uses 4500 on
        // the same bind address.
        a.sin_port = htons(443);
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 16) != 0) {
            perror("fastpeer: listen");
            return false;
        }
        a.sin_port = htons(4500);
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int sz = 8 << 20;
        setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
        setsockopt(udp, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
        if (bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            perror("fastpeer: udp");
            return false;
        }
        tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq ifr{};
        // IFF_NO_PI makes each read and write a bare IP packet without a packet-info prefix.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", opt.tun.c_str());
        if (tun < 0 || ioctl(tun, TUNSETIFF, &ifr) != 0) {
            perror("fastpeer: tun");
            return false;
        }
        return true;
    }

    void run() {
        // Printed only after all sockets and the tun device are open.
        printf("PORT 443\n");
        fflush(stdout);
        std::vector<pollfd> p;
        while (!g_stop) {
            p.clear();
            // Slots 0 to 3 are the listener, UDP, tun and stdin; connection i is at slot i + 4.
            p.push_back({lfd, POLLIN, 0});
            p.push_back({udp, POLLIN, 0});
            bool tunFull = tunnelConn && tunnelConn->out.size() > (8u << 20);
            // An event mask of 0 keeps the tun slot in place but stops reading while the channel
            // backlog exceeds 8 MiB.
            p.push_back({tun, short(tunFull ? 0 : POLLIN), 0});
            p.push_back({0, POLLIN, 0});
            for (auto& c : conns)
                p.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
            // After EINTR, as from SIGTERM, every revents is still 0, so the pass handles no
            // events and the loop test then sees g_stop.
            if (poll(p.data(), nfds_t(p.size()), 1000) < 0 && errno != EINTR) break;
            if (p[3].revents) {
                char b[64];
                // End of file or an error on stdin ends the loop.
                if (read(0, b, sizeof(b)) <= 0) break;
            }
            if (p[0].revents) {
                int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    std::unique_ptr<Conn> c(new Conn);
                    c->fd = fd;
                    c->ssl = SSL_new(ctx);
                    SSL_set_fd(c->ssl, fd);
                    conns.push_back(std::move(c));
                }
            }
            if (p[1].revents) fromUdp();
            if (p[2].revents) fromTun();
            for (size_t i = 0; i < conns.size(); i++) {
                Conn* c = conns[i].get();
                // A connection accepted in this pass has no slot yet, so the fd check gives it no
                // events; it is still flushed.
                short rev = i + 4 < p.size() && p[i + 4].fd == c->fd ? p[i + 4].revents : 0;
                if (rev & (POLLIN | POLLHUP | POLLERR)) readConn(c);
                // Every connection is flushed each pass, so output queued by another connection's
                // input goes out without waiting for POLLOUT.
                flushConn(c);
            }
            for (size_t i = 0; i < conns.size();) {
                if (conns[i]->dead) {
                    // Losing the tunnel connection drops the ESP state too, since new SAs need a
                    // new connect exchange.
                    if (conns[i].get() == tunnelConn) {
                        tunnelConn = nullptr;
                        espMode = false;
                        inSa.reset();
                        outSa.reset();
                    }
                    // Erasing destroys the Conn, which closes its socket and frees its TLS and
                    // zlib state.
                    conns.erase(conns.begin() + long(i));
                } else {
                    i++;
                }
            }
        }
    }
};

// Accepts only NET/MASK with a dotted mask, not a prefix length; both parts must parse for true.
bool parseNet(const char* s, uint32_t& net, uint32_t& mask) {
    std::string t(s);
    size_t slash = t.find('/');
    if (slash == std::string::npos) return false;
    return inet_pton(AF_INET, t.substr(0, slash).c_str(), &net) == 1 &&
           inet_pton(AF_INET, t.substr(slash + 1).c_str(), &mask) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Peer peer;
    Options& o = peer.opt;
    // Defaults are set before the options are read, so command-line values override them.
    inet_pton(AF_INET, "10.200.0.2", &o.clientIp);
    parseNet("10.9.0.0/255.255.255.0", o.routeNet, o.routeMask);
    static const option longopts[] = {{"bind", 1, nullptr, 'b'},     {"cert", 1, nullptr, 'c'},
                                      {"key", 1, nullptr, 'k'},      {"tun", 1, nullptr, 't'},
                                      {"ssl-only", 0, nullptr, 's'}, {"client-ip", 1, nullptr, 'i'},
                                      {"route", 1, nullptr, 'r'},    {"mtu", 1, nullptr, 'm'},
                                      {nullptr, 0, nullptr, 0}};
    int ch;
    // The short-option string is empty, so only the long forms are accepted; an unknown option
    // returns status 2.
    while ((ch = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (ch) {
        case 'b': o.bind = optarg; break;
        case 'c': o.cert = optarg; break;
        case 'k': o.key = optarg; break;
        case 't': o.tun = optarg; break;
        case 's': o.sslOnly = true; break;
        case 'i': inet_pton(AF_INET, optarg, &o.clientIp); break;
        case 'r': parseNet(optarg, o.routeNet, o.routeMask); break;
        // atoi gives 0 for text that is not a number.
        case 'm': o.mtu = uint32_t(atoi(optarg)); break;
        default: return 2;
        }
    }
    if (o.cert.empty() || o.key.empty() || o.tun.empty()) {
        fprintf(stderr, "usage: kyvel_fastpeer --bind ADDR --cert PEM --key PEM --tun NAME [--ssl-only]\n");
        return 2;
    }
    // Ignoring SIGPIPE makes writes to a closed peer fail with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // The lambda captures nothing, so it converts to a plain handler function; it only sets the
    // flag.
    signal(SIGTERM, [](int) { g_stop = 1; });
    if (!peer.start()) return 1;
    peer.run();
    return 0;
}
