// Test kit for the ESP engine and the client tunnel: the test gateway as a
// child process, a channel to it over real TLS speaking the channel records
// (compressed as the gateway asks), a packet device that records what the
// tunnel writes, a tunnel joined to both, the event loop and the log.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lab/StopChild.h"
#include "xplatform/qsipsec/IpsecClientTunnel.h"
#include "xplatform/qsipsec/IpsecTunAdapter.h"
#include "xplatform/qsipsec/IpsecZrSA.h"
#include "xplatform/qsipsec/QsIpc.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qsxp/TLVMessage.h"

namespace kit {

// Milliseconds on the monotonic clock, so deadlines built from it do not move when the wall clock
// is changed; for example 5 s and 250000000 ns give 5250.
inline long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------
// Log lines of the process, captured for assertions.

class LogCapture {
public:
    // One instance for the whole process, created on first use; the static callback reaches it
    // through get(), which is why it cannot be an ordinary member.
    static LogCapture& get() {
        static LogCapture c;
        return c;
    }
    // The log is created and made the default only on the first call; every call enables it again,
    // sets the level and empties the captured lines, so each test starts with none.
    void install(int level = kQSLogPara) {
        if (!m_log) {
            m_log = QSLogCreate("kyvel", "kyvel", "test");
            QSLogSetCallBack(m_log, &LogCapture::callback);
            QSLogSetFormatFlags(m_log, 0);
            QSLogSetDefault(m_log);
        }
        QSLogSetEnabled(m_log, 1);
        QSLogSetLevel(m_log, level);
        m_lines.clear();
    }
    void clear() { m_lines.clear(); }
    // Substring match per line: a line containing the text twice still counts once. The " [level]"
    // suffix added by the callback is part of each line, so it can be matched too.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : m_lines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    // Lines with text logged at the given level word (e.g. "ERROR").
    const std::vector<std::string>& lines() const { return m_lines; }
    // All captured lines joined with newlines, for use in assertion messages.
    std::string dump() const {
        std::string s;
        for (const auto& l : m_lines) s += l + "\n";
        return s;
    }

private:
    // Appends the numeric level in brackets, for example "... [3]", then stores the line. Setting
    // KYVEL_TEST_LOG in the environment also echoes each line to stderr while the test runs.
    static int callback(QSLogRef, _QSLogCallBackEventType, int level, const char* line, void*) {
        std::string l = line;
        l += " [" + std::to_string(level) + "]";
        get().m_lines.push_back(l);
        if (getenv("KYVEL_TEST_LOG")) fprintf(stderr, "%s\n", l.c_str());
        return 0;
    }
    QSLogRef m_log = nullptr;
    std::vector<std::string> m_lines;
};

// ---------------------------------------------------------------------------
// The event loop, woken at least once a second so conditions are checked.

class Loop : public QsIoHandler {
public:
    // A one-second timer is armed at once so dispatchEvent returns at least once a second even
    // when no I/O arrives, which gives until() a chance to check its condition again.
    Loop() : m_tick(this) { m_tick.setTimer(1); }
    ~Loop() override { m_tick.cancel(); }
    // Re-arms the timer on every expiry so the wake-ups keep coming for the life of the loop.
    bool handleTimer(QsIoTimer*) override {
        m_tick.setTimer(1);
        return true;
    }
    // Runs until cond holds (true) or ms pass (false).
    bool until(const std::function<bool()>& cond, long ms) {
        // The condition is tested before each dispatch, so one that already holds returns true
        // without dispatching. The deadline is only tested between dispatches, so with ms = 5000
        // the call can run up to about one tick past five seconds.
        long end = nowMs() + ms;
        while (!cond()) {
            if (nowMs() >= end) return false;
            m_d.dispatchEvent();
        }
        return true;
    }
    // Dispatches until the time has passed, whatever happens; used to give unwanted traffic a
    // chance to show up.
    void runFor(long ms) {
        long end = nowMs() + ms;
        while (nowMs() < end) m_d.dispatchEvent();
    }
    // One pass without waiting for anything new (deferred work runs).
    void pass() { m_d.dispatchEvent(); }
    const char* getName() override { return "TestLoop"; }

private:
    QsIoDispatcher m_d;
    QsIoTimer m_tick;
};

// ---------------------------------------------------------------------------
// Temporary folder, removed with its contents.

class TempDir {
public:
    // mkdtemp replaces the XXXXXX in the buffer in place; when it fails the path stays empty and
    // the destructor removes nothing.
    TempDir() {
        char t[] = "/tmp/kyvel-esp-XXXXXX";
        if (mkdtemp(t)) m_path = t;
    }
    // FTW_DEPTH visits a directory's contents before the directory itself, so remove() finds each
    // directory already empty; FTW_PHYS keeps the walk from following symbolic links; 16 bounds
    // the descriptors nftw keeps open. A non-zero return from remove stops the walk.
    ~TempDir() {
        if (!m_path.empty())
            nftw(
                m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
    std::string file(const std::string& n) const { return m_path + "/" + n; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// ---------------------------------------------------------------------------
// One JSON-lines record of the gateway, read field by field.

struct Record {
    // One whole line of the gateway's record file, as read.
    std::string line;
    // The raw value of a top-level key: a string without quotes, or a number,
    // true, false, null as written. Empty when absent.
    std::string field(const std::string& key) const {
        // Looks for the key in quotes followed by a colon and one space, at its first occurrence
        // anywhere in the line. For {"kind": "esp_in", "nh": 4} field("nh") gives "4" and
        // field("kind") gives "esp_in".
        std::string k = "\"" + key + "\": ";
        size_t p = line.find(k);
        if (p == std::string::npos) return "";
        p += k.size();
        // A quoted value runs to the next quote character.
        if (line[p] == '"') {
            size_t e = line.find('"', p + 1);
            return line.substr(p + 1, e - p - 1);
        }
        // An unquoted value runs to the next comma or closing brace.
        size_t e = line.find_first_of(",}", p);
        return line.substr(p, e - p);
    }
    // -1 when the key is absent, so a test comparing with a real count or code fails rather than
    // matching zero.
    long num(const std::string& key) const {
        std::string v = field(key);
        return v.empty() ? -1 : strtol(v.c_str(), nullptr, 10);
    }
    bool has(const std::string& text) const { return line.find(text) != std::string::npos; }
};

// ---------------------------------------------------------------------------
// The test gateway (tests/gateway/gateway.py) as a child process.

class Gateway {
public:
    // Not copyable: the object owns a child process id and the write end of its input pipe, and a
    // copy would stop the same child twice.
    Gateway() = default;
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
    ~Gateway() { stop(); }

    // sets: "key=value" overrides. The preset session "goodsession" is valid.
    bool start(const std::string& scenario, const std::vector<std::string>& sets = {}) {
        // Paths are fixed before any earlier child is stopped; the old record file is then deleted
        // so records() only sees what this run writes.
        m_certdir = m_dir.file("pki");
        m_record = m_dir.file("record.jsonl");
        std::string err = m_dir.file("stderr.txt");
        stop();
        unlink(m_record.c_str());  // a restarted gateway records afresh
        // Port 0 lets the gateway pick a free port, which it reports on its first output line. The
        // preset session always comes first and the caller's overrides follow it.
        std::vector<std::string> args = {"/usr/bin/python3", std::string(KYVEL_SOURCE_DIR) + "/tests/gateway/gateway.py",
                                         "--scenario", scenario, "--port", "0", "--bind", "127.0.0.1",
                                         "--certdir", m_certdir, "--record", m_record,
                                         "--set", "sessions.preset=[\"goodsession\"]"};
        for (const auto& s : sets) {
            args.push_back("--set");
            args.push_back(s);
        }
        int in[2], out[2];
        // Both pipes are close-on-exec; dup2 in the child gives the copies on descriptors 0 and 1
        // a cleared flag, so only those survive execv.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        m_pid = fork();
        if (m_pid < 0) return false;
        // Child: the pipes become stdin and stdout and stderr goes to a file. _exit(127) after a
        // failed execv keeps the child from running the parent's exit handlers and test code.
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) dup2(fd, 2);
            std::vector<char*> av;
            for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        // The parent keeps only the write end of the child's stdin and the read end of its stdout;
        // the latter is closed again once the first line is in.
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];  // the gateway ends when this closes
        // Its first line, or its end: making its PKI takes long on a busy
        // machine, so the limit only guards against a hang.
        std::string line;
        // 300000 ms is five minutes. The read loop polls in 200 ms steps and stops at the first
        // newline, at end of file or a read error, or at the deadline.
        long end = nowMs() + 300000;
        while (line.find('\n') == std::string::npos && nowMs() < end) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char c[64];
            ssize_t n = read(out[0], c, sizeof(c));
            if (n <= 0) break;
            line.append(c, size_t(n));
        }
        close(out[0]);
        // The first line must read "PORT n". A child that died early leaves the line empty, and
        // its stderr file is printed to explain why.
        if (sscanf(line.c_str(), "PORT %d", &m_port) != 1) {
            fprintf(stderr, "gateway did not start: %s\n%s\n", line.c_str(), readFile(err).c_str());
            stop();
            return false;
        }
        return true;
    }

    // Its input closed (it ends at its end), SIGTERM, and a kill that fails
    // the test when it has not ended within the bound.
    void stop() {
        // stopChild is given the input pipe so it can close it first; m_pid is set to -1
        // afterwards. A child that had to be killed counts as a test failure, with stopChild's
        // message.
        lab::Stopped r = lab::stopChild(m_pid, "the test gateway", &m_stdin);
        m_pid = -1;
        if (r.killed) ADD_FAILURE() << r.said;
    }

    // Only sent while a child is running.
    void signal(int sig) {
        if (m_pid > 0) kill(m_pid, sig);
    }

    int port() const { return m_port; }
    // The gateway writes its PKI into the certificate folder; the channel verifies the server
    // against this CA file.
    std::string caPath() const { return m_certdir + "/ca.pem"; }
    std::string stderrText() const { return readFile(m_dir.file("stderr.txt")); }

    // Records of one kind, in order.
    std::vector<Record> records(const std::string& kind) const {
        std::vector<Record> out;
        std::ifstream f(m_record);
        std::string l;
        std::string k = "\"kind\": \"" + kind + "\"";
        while (std::getline(f, l))
            if (l.find(k) != std::string::npos) out.push_back(Record{l});
        return out;
    }
    // The records of one kind, then filtered by the predicate, keeping their order.
    std::vector<Record> records(const std::string& kind, const std::function<bool(const Record&)>& pred) const {
        std::vector<Record> out;
        for (auto& r : records(kind))
            if (pred(r)) out.push_back(r);
        return out;
    }
    std::string allRecords() const { return readFile(m_record); }

    // Yields an empty string when the file cannot be opened.
    static std::string readFile(const std::string& p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    // The temporary folder holds the PKI, the record file and stderr.txt, and goes away with the
    // Gateway.
    TempDir m_dir;
    std::string m_certdir, m_record;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

// ---------------------------------------------------------------------------
// A channel of one service over TLS 1.2 to the gateway, registered with the
// event loop for reading. Records are u16 little-endian lengths; both
// directions are compressed as the gateway's reply asks.

class Channel : public QsIoHandler {
public:
    // kMaxRecord keeps a 2-byte length plus body within 16384 bytes. kMaxInput bounds how much
    // uncompressed input one deflate call is given.
    enum { kMaxRecord = 16382, kMaxInput = 16384 };

    Channel() : m_io(this) {}
    ~Channel() override { close(); }

    // Called with the payload of each complete record, after the open code has been taken off the
    // first one.
    std::function<void(const unsigned char*, size_t)> onData;

    // Order: TLS 1.2 with peer verification against the CA, a blocking connect to loopback, host
    // name "localhost" for SNI and certificate checking, the HTTP request and its reply header,
    // the compression choice, the open message, then non-blocking mode and registration. Any
    // failure records the step in error() and returns false.
    bool open(int port, const std::string& caPath, const std::string& cookie, int service = 4) {
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
        if (SSL_CTX_load_verify_locations(m_ctx, caPath.c_str(), nullptr) != 1) return fail("CA");
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return fail("connect");
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        SSL_set_tlsext_host_name(m_ssl, "localhost");
        SSL_set1_host(m_ssl, "localhost");
        if (SSL_connect(m_ssl) != 1) return fail("handshake");
        std::string req = "POST /quve/js?prot=1&svc=" + std::to_string(service & 0xff) +
                          " HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
                          "\r\nConnection: close\r\nContent-Length: 256\r\nZRP-Version: 4\r\nAccept-encoding: gzip\r\n\r\n";
        if (!writeAll(req.data(), req.size())) return fail("request");
        std::string reply;
        // Reads until the blank line that ends the header; anything after it stays in reply and is
        // handled at the end.
        while (reply.find("\r\n\r\n") == std::string::npos) {
            char b[4096];
            int n = SSL_read(m_ssl, b, sizeof(b));
            if (n <= 0) return fail("reply");
            reply.append(b, size_t(n));
        }
        size_t end = reply.find("\r\n\r\n") + 4;
        m_reply = reply.substr(0, end);
        // Only the first 15 characters are compared, so any status other than 200 OK fails.
        if (m_reply.compare(0, 15, "HTTP/1.1 200 OK") != 0) return fail("status " + m_reply.substr(0, 40));
        m_gzipIn = m_reply.find("Content-Encoding: gzip") != std::string::npos;
        size_t v = m_reply.find("ZRP-Version");
        // Reads the number after the colon that follows the header name, so "ZRP-Version: 4" gives
        // 4; it is 0 when the header is absent.
        m_version = v == std::string::npos ? 0 : atoi(m_reply.c_str() + m_reply.find(':', v) + 1);
        // Outgoing data is compressed when the reply is gzip or the version is below 2, so a
        // version 1 reply without gzip still gets compressed records.
        m_compressOut = m_gzipIn || m_version < 2;
        if (m_compressOut) {
            memset(&m_def, 0, sizeof(m_def));
            // A negative window size means raw deflate with no zlib header, over a 2^11-byte
            // window with memLevel 5; inflate below uses the same window.
            deflateInit2(&m_def, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 5, Z_DEFAULT_STRATEGY);
        }
        if (m_gzipIn) {
            memset(&m_inf, 0, sizeof(m_inf));
            inflateInit2(&m_inf, -11);
        }
        // Tells close() that zlib streams may need ending.
        m_zOpen = true;

        // Open message: type 0, service, host, port, and the address from version 1 on.
        std::string om;
        om.push_back(0);
        put32(om, uint32_t(service & 0xff));
        std::string host = "localhost";
        put16(om, uint16_t(host.size()));
        om += host;
        put16(om, 443);
        if (m_version >= 1) om.append("\x7f\x00\x00\x01", 4);
        if (!write(reinterpret_cast<const unsigned char*>(om.data()), om.size())) return fail("open");

        // Non-blocking only after the handshake and request, which use blocking reads; handleIo
        // relies on SSL_read returning WANT_READ once the socket is drained.
        int fl = fcntl(m_fd, F_GETFL);
        fcntl(m_fd, F_SETFL, fl | O_NONBLOCK);
        if (!m_io.registerFd(m_fd)) return fail("register");
        m_io.wantEvents(true, false);
        // Bytes that came with the reply header go straight to the record parser.
        m_stream = reply.substr(end);  // nothing is expected here
        if (!m_stream.empty()) takeStream();
        return true;
    }

    // Channel data as records.
    bool write(const unsigned char* p, size_t n) {
        // False when the channel was never opened or is already closed.
        if (!m_ssl || m_closed) return false;
        while (n > 0) {
            unsigned char rec[2 + kMaxRecord];
            size_t take, len;
            // Z_SYNC_FLUSH ends each record on a byte boundary, so the peer can inflate every
            // record as it arrives. When the output fills first, take shrinks to the input
            // actually used and the loop goes on with the rest; a record with no output fails.
            if (m_compressOut) {
                take = n < size_t(kMaxInput) ? n : size_t(kMaxInput);
                m_def.next_in = const_cast<unsigned char*>(p);
                m_def.avail_in = uInt(take);
                m_def.next_out = rec + 2;
                m_def.avail_out = kMaxRecord;
                if (deflate(&m_def, Z_SYNC_FLUSH) != Z_OK) return false;
                take -= m_def.avail_in;
                len = kMaxRecord - m_def.avail_out;
                if (len == 0) return false;
            } else {
                // Uncompressed data is cut into chunks of up to 16382 bytes: 40000 bytes go as
                // 16382, 16382 and 7236.
                take = len = n < size_t(kMaxRecord) ? n : size_t(kMaxRecord);
                memcpy(rec + 2, p, len);
            }
            // The record length is written little-endian in two bytes.
            rec[0] = uint8_t(len);
            rec[1] = uint8_t(len >> 8);
            if (!writeAll(rec, 2 + len)) return false;
            p += take;
            n -= take;
            // Counts input bytes, before compression.
            m_bytesOut += take;
        }
        return true;
    }

    // Sends the close marker and lets go of the connection.
    void close() {
        // Unregisters first so the dispatcher cannot call handleIo on a freed SSL object. The two
        // zero bytes of the close marker go unframed and uncompressed, and only while the channel
        // is still open. Every resource is cleared after it is freed, so a second call does
        // nothing more.
        if (m_io.isRegistered()) m_io.unregister();
        if (m_ssl) {
            if (!m_closed) {
                unsigned char z[2] = {0, 0};
                writeAll(z, 2);
            }
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
            m_ssl = nullptr;
        }
        if (m_ctx) SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        if (m_zOpen) {
            if (m_compressOut) deflateEnd(&m_def);
            if (m_gzipIn) inflateEnd(&m_inf);
            m_zOpen = false;
        }
        m_closed = true;
    }

    // Reads until OpenSSL wants more input. onData may close this channel, so m_ssl is checked
    // after each chunk. End of stream or any other error marks the channel closed.
    bool handleIo(QsIoHandle*) override {
        for (;;) {
            unsigned char b[16384];
            int n = SSL_read(m_ssl, b, sizeof(b));
            if (n > 0) {
                takeWire(b, size_t(n));
                if (!m_ssl) return false;
                continue;
            }
            int e = SSL_get_error(m_ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
            m_closed = true;
            return false;
        }
    }
    const char* getName() override { return "TestChannel"; }

    // The address the socket is bound to; Session gives it to the tunnel as the local address.
    sockaddr_in localAddr() const {
        sockaddr_in a = {};
        socklen_t l = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
        return a;
    }
    // -1 until the first record arrives.
    int openCode() const { return m_openCode; }
    bool closed() const { return m_closed; }
    bool gatewayClosed() const { return m_gatewayClosed; }
    bool compressed() const { return m_gzipIn; }
    const std::string& error() const { return m_error; }

private:
    // Little-endian, as the open message needs.
    static void put16(std::string& s, uint16_t v) {
        s.push_back(char(v & 0xff));
        s.push_back(char(v >> 8));
    }
    static void put32(std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
    }
    // Adds every queued OpenSSL error to the step name (this empties the queue), prints the result
    // and returns false, so callers can write return fail(...).
    bool fail(const std::string& what) {
        m_error = what;
        unsigned long e;
        while ((e = ERR_get_error())) {
            char b[256];
            ERR_error_string_n(e, b, sizeof(b));
            m_error += std::string(" ") + b;
        }
        fprintf(stderr, "channel: %s\n", m_error.c_str());
        return false;
    }
    // The socket may be blocking or non-blocking here. On WANT_WRITE or WANT_READ it waits up to
    // 100 ms for that direction and tries again, giving up after 10 s or on any other error.
    bool writeAll(const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        long end = nowMs() + 10000;
        while (n > 0) {
            int w = SSL_write(m_ssl, c, int(n));
            if (w > 0) {
                c += w;
                n -= size_t(w);
                continue;
            }
            int e = SSL_get_error(m_ssl, w);
            if ((e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) || nowMs() > end) return false;
            pollfd pf = {m_fd, short(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            poll(&pf, 1, 100);
        }
        return true;
    }
    // Bytes off the wire: skip the gzip header, inflate, then the records.
    void takeWire(const unsigned char* p, size_t n) {
        if (!m_gzipIn) {
            m_stream.append(reinterpret_cast<const char*>(p), n);
            takeStream();
            return;
        }
        while (n > 0 && m_gzipSkip > 0) {
            ++p;
            --n;
            --m_gzipSkip;
        }
        m_inf.next_in = const_cast<unsigned char*>(p);
        m_inf.avail_in = uInt(n);
        // Inflates in 32 KiB pieces. Z_BUF_ERROR only means no progress could be made; the loop
        // ends once a piece is not filled, meaning all input was used. Any other error closes the
        // channel.
        for (;;) {
            unsigned char out[32768];
            m_inf.next_out = out;
            m_inf.avail_out = sizeof(out);
            int r = inflate(&m_inf, Z_SYNC_FLUSH);
            m_stream.append(reinterpret_cast<const char*>(out), sizeof(out) - m_inf.avail_out);
            if (r == Z_STREAM_END) {
                // The gateway may end a stream; the next one follows.
                inflateReset(&m_inf);
                if (m_inf.avail_in == 0) break;
                continue;
            }
            if (r != Z_OK && r != Z_BUF_ERROR) {
                m_error = "inflate";
                m_closed = true;
                return;
            }
            if (m_inf.avail_out != 0) break;
        }
        takeStream();
    }
    // Takes every complete record from the front of m_stream and leaves a partial one for the next
    // call. A zero length marks the gateway's close and uses 3 bytes. For 05 00 00 aa bb cc dd the
    // first record sets the open code 0 and onData gets aa bb cc dd.
    void takeStream() {
        size_t off = 0;
        while (m_stream.size() - off >= 2) {
            size_t len = uint8_t(m_stream[off]) | (size_t(uint8_t(m_stream[off + 1])) << 8);
            if (len == 0) {
                if (m_stream.size() - off < 3) break;
                m_gatewayClosed = true;
                off += 3;
                continue;
            }
            if (m_stream.size() - off - 2 < len) break;
            const unsigned char* rec = reinterpret_cast<const unsigned char*>(m_stream.data()) + off + 2;
            off += 2 + len;
            if (m_openCode < 0) {
                m_openCode = rec[0];
                ++rec;
                --len;
            }
            if (len && onData) onData(rec, len);
        }
        // Removes what was parsed, all at once, after the loop.
        m_stream.erase(0, off);
    }

    QsIoHandle m_io;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    std::string m_reply, m_stream, m_error;
    bool m_gzipIn = false, m_compressOut = false, m_zOpen = false;
    int m_version = 0;
    // Size of the gzip header that takeWire drops before inflating.
    int m_gzipSkip = 10;
    z_stream m_def, m_inf;
    int m_openCode = -1;
    bool m_closed = false, m_gatewayClosed = false;
    size_t m_bytesOut = 0;
};

// ---------------------------------------------------------------------------
// The packet device: records what the tunnel writes, injects packets.

class TestDevice : public IpsecTunAdapter {
public:
    // A copy of every packet the tunnel writes toward the device, in order; never refused.
    bool sendToTun(IpsecPacket& pkt) override {
        written.emplace_back(reinterpret_cast<const char*>(pkt.data()), pkt.size());
        return true;
    }
    // A packet read from the device, with room for in-place encapsulation.
    bool inject(const std::string& pkt) {
        // Room for the largest ESP overhead plus 64 bytes, so the packet can be encapsulated in
        // place. lastData keeps the starting address so storageKept() can tell whether the buffer
        // was reallocated.
        m_buf.clear();
        m_buf.reserve(pkt.size() + IpsecZrSA::kMaxOverhead + 64);
        m_buf.append(pkt.data(), pkt.size());
        lastData = m_buf.data();
        return receiveFromTun(m_buf);
    }
    // Same storage after the packet went out: no reallocation on the way.
    bool storageKept() const { return m_buf.data() == lastData; }

    std::vector<std::string> written;
    const unsigned char* lastData = nullptr;

private:
    IpsecPacket m_buf;
};

// ---------------------------------------------------------------------------
// The tunnel as the session would drive it.

class TestTunnel : public IpsecClientTunnel {
public:
    // Every frame is recorded. With a channel the result of the channel write is returned; without
    // one, sendOk lets a test make sending fail.
    bool sendToZrp(const IpsecPacket& frame) override {
        sentFrames.emplace_back(reinterpret_cast<const char*>(frame.data()), frame.size());
        if (channel) return channel->write(frame.data(), frame.size());
        return sendOk;
    }
    // Hands the tunnel the test device and records the configuration body; acceptConfig decides
    // whether the configuration is taken.
    bool handleConfig(const TLVMessage& msg, IpsecTunAdapter** tun) override {
        *tun = device;
        const TLVBuffer& b = msg.getPacket();
        configs.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
        return acceptConfig;
    }
    // Messages of a type the tunnel sent, as TLV bodies.
    std::vector<std::string> sent(int type) const {
        std::vector<std::string> out;
        for (const auto& f : sentFrames) {
            QsIpcHeader h;
            if (!QsIpcReadHeader(reinterpret_cast<const unsigned char*>(f.data()), uint32_t(f.size()), h)) continue;
            if (int(h.cmd) == type) out.push_back(f.substr(kQsIpcHeaderLen));
        }
        return out;
    }

    // Not owned; Session points it at its channel and clears it again.
    Channel* channel = nullptr;
    TestDevice* device = nullptr;
    bool acceptConfig = true;
    bool sendOk = true;
    std::vector<std::string> configs;
    std::vector<std::string> sentFrames;
};

// A mode switch message's mode (-1 when none).
inline int modeOf(const std::string& body) {
    // -1 when the body is not a TLV message or has no mode in the options group.
    TLVMessage m;
    if (!m.setPacket(TLVBuffer(body.data(), body.size()))) return -1;
    uint8_t v;
    return m.getInt8(ZR_ATTR_GROUP_ZR_OPTIONS, ZR_CFG_ATTR_ZR_MODE, v) ? int(v) : -1;
}

// ---------------------------------------------------------------------------
// A channel joined to a tunnel, as the tunnel-channel bridge does it.

class Session {
public:
    // The tunnel's configuration handler hands this device out.
    Session() {
        tunnel.device = &device;
    }
    // The channel member is destroyed before the tunnel, being declared after it, so the tunnel
    // must stop pointing at it first.
    ~Session() { tunnel.channel = nullptr; }

    bool connect(const Gateway& gw) {
        // Each connect makes a new channel; a ZRP message can span several records, so payloads
        // collect in pending. receiveFromZrp returns the bytes it used, and the rest waits for the
        // next record. A negative result sets channelError and leaves pending as it is.
        channel.reset(new Channel);
        pending.clear();
        channel->onData = [this](const unsigned char* p, size_t n) {
            pending.append(reinterpret_cast<const char*>(p), n);
            int used = tunnel.receiveFromZrp(reinterpret_cast<const unsigned char*>(pending.data()), int(pending.size()));
            if (used < 0) {
                channelError = true;
                return;
            }
            pending.erase(0, size_t(used));
        };
        // The cookie carries the session the gateway is always started with.
        if (!channel->open(gw.port(), gw.caPath(), "QSID=goodsession")) return false;
        tunnel.channel = channel.get();
        // The local address without its port; the remote end is loopback port 4500.
        sockaddr_in local = channel->localAddr();
        local.sin_port = 0;
        tunnel.setLocalAddr(local);
        sockaddr_in remote = {};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(4500);
        tunnel.setRemoteAddr(remote);
        return true;
    }
    // The tunnel is told first, while it can still send; it is then cut off from the channel, and
    // the channel closes last.
    void disconnect() {
        tunnel.clientHandleDisconnect();
        tunnel.channel = nullptr;
        if (channel) channel->close();
    }

    TestDevice device;
    TestTunnel tunnel;
    std::unique_ptr<Channel> channel;
    std::string pending;
    bool channelError = false;
};

// ---------------------------------------------------------------------------
// Inner IPv4 packets.

inline uint16_t ipChecksum(const unsigned char* p, size_t n) {
    // One's-complement sum of big-endian 16-bit words. An odd last byte counts as the high byte of
    // a word, and carries are folded back in. For 45 00 00 30 the sum is 0x4530 and the result
    // 0xBACF.
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) s += uint32_t(p[n - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return uint16_t(~s);
}

inline std::string ipPacket(uint8_t proto, const char* src, const char* dst, const std::string& payload,
                            uint8_t tos = 0) {
    // Version 4 with a 5-word header (0x45), TOS, total length big-endian, TTL 64 and protocol.
    // Identification and flags stay zero, and the checksum is taken while its own field is still
    // zero. A 72-byte payload gives total length 92.
    std::string p(20, '\0');
    size_t total = 20 + payload.size();
    p[0] = 0x45;
    p[1] = char(tos);
    p[2] = char(total >> 8);
    p[3] = char(total & 0xff);
    p[8] = 64;
    p[9] = char(proto);
    in_addr a;
    inet_pton(AF_INET, src, &a);
    memcpy(&p[12], &a, 4);
    inet_pton(AF_INET, dst, &a);
    memcpy(&p[16], &a, 4);
    uint16_t c = ipChecksum(reinterpret_cast<const unsigned char*>(p.data()), 20);
    p[10] = char(c >> 8);
    p[11] = char(c & 0xff);
    return p + payload;
}

// An ICMP echo request with n bytes of data (byte i = fill + i).
inline std::string icmpEcho(uint16_t seq, size_t n, uint8_t tos = 0, const char* src = "10.200.0.2",
                            const char* dst = "10.201.0.5", uint8_t fill = 0) {
    // Type 8 with code 0, identifier 0x1234 and the sequence big-endian; data byte i is fill + i,
    // wrapping at 256. The checksum covers the whole ICMP message. With n = 64 the IP packet is 92
    // bytes.
    std::string m(8 + n, '\0');
    m[0] = 8;
    m[4] = 0x12;
    m[5] = 0x34;
    m[6] = char(seq >> 8);
    m[7] = char(seq & 0xff);
    for (size_t i = 0; i < n; ++i) m[8 + i] = char(uint8_t(fill + i));
    uint16_t c = ipChecksum(reinterpret_cast<const unsigned char*>(m.data()), m.size());
    m[2] = char(c >> 8);
    m[3] = char(c & 0xff);
    return ipPacket(1, src, dst, m, tos);
}

// Is p the echo reply to the request q?
inline bool isEchoReply(const std::string& p, const std::string& q) {
    // Needs the same size and at least IP plus ICMP headers (28 bytes), type 0 at byte 20, source
    // and destination swapped, and identical bytes from 24 on (identifier, sequence, data). The
    // ICMP checksum and the other IP header fields are not compared.
    if (p.size() != q.size() || p.size() < 28) return false;
    return uint8_t(p[20]) == 0 && p.compare(12, 4, q, 16, 4) == 0 && p.compare(16, 4, q, 12, 4) == 0 &&
           p.compare(24, std::string::npos, q, 24, std::string::npos) == 0;
}

}  // namespace kit
