// LIBS: qshttp qsssl qsxp
// HTTP body throughput over TLS on loopback, against a bare openssl s_client
// fetching the same file from the same openssl s_server in the same run
// (vs_openssl = our throughput / s_client's), and the TLS handshakes that a
// sequence of requests costs on a kept-alive and on a closing server.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <string>

#include "tests/pki/TestPeers.h"
#include "xplatform/qshttp/QSHTTPConnection.h"
#include "xplatform/qshttp/QSHTTPRequester.h"
#include "xplatform/qsssl/QSSSL.h"

using namespace testpeers;

namespace {

// Monotonic wall-clock seconds; used for both our timings and s_client's.
double Seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// openssl s_server -WWW serving files of the sizes asked for.
class WwwServer {
public:
    // Started on first use and shared by both benchmarks, so one s_server serves every run.
    static WwwServer& Get() {
        static WwwServer server;
        return server;
    }
    // m_port is set only after the ACCEPT line has been parsed, so a failed start leaves it 0.
    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }
    const std::string& ca() const { return m_ca; }
    const TempDir& dir() const { return m_dir; }
    // Written once per size and cached in m_files: 8 << 20 gives "f8388608", filled with repeating
    // a to z.
    std::string File(size_t size) {
        std::string name = "f" + std::to_string(size);
        if (!m_files[name]) {
            std::string data(size, '\0');
            for (size_t i = 0; i < size; i++) data[i] = char('a' + i % 26);
            WriteFile(m_dir.file("www/" + name), data);
            m_files[name] = true;
        }
        return name;
    }

private:
    // Returns early, leaving m_port 0, if the PKI is missing or the process does not start. Port 0
    // lets the system pick a port; the port is taken from after the last ':' of the ACCEPT line.
    WwwServer() {
        if (!Pki::Get().ok()) return;
        m_ca = Pki::Get().ca();
        mkdir(m_dir.file("www").c_str(), 0755);
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                         Pki::Get().pem("server"), "-key", Pki::Get().key("server"), "-tls1_2",
                                         "-WWW"};
        if (!m_proc.Start(argv, m_dir.file("out"), m_dir.file("err"), true, "", m_dir.file("www"))) return;
        std::string line;
        if (m_proc.WaitForLine("ACCEPT ", &line, 15000)) m_port = atoi(line.substr(line.rfind(':') + 1).c_str());
    }
    TempDir m_dir;
    Process m_proc;
    int m_port = 0;
    std::string m_ca;
    std::map<std::string, bool> m_files;
};

// The connection only stores sess, so sess must outlive it.
std::unique_ptr<QSHTTPConnection> Connect(QSSSLSession* sess, int port) {
    struct sockaddr_in sin = Loopback(port);
    std::unique_ptr<QSHTTPConnection> c(
        new QSHTTPConnection(reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin), "localhost", nullptr, 0));
    c->m_ssl_sess = sess;
    c->set_nonblocking(true);
    return c;
}

// One GET; the body bytes received, or -1.
long Fetch(QSHTTPConnection* c, const std::string& path, const char* version) {
    QSHTTPRequester req(nullptr);
    req.set_method("GET");
    req.set_uri(path.c_str());
    req.set_version(version);
    req.set_host("Host: localhost");
    // Non-200 answers count as failures, like timeouts. Body chunks are added up while the
    // requester reports IN_PROGRESS, and the total is returned only on COMPLETE.
    if (req.timed_request(c, nullptr, 30) != QSHTTP_COMPLETE) return -1;
    if (req.get_response_headers(c, 30) != QSHTTP_COMPLETE || req.get_response_code() != 200) return -1;
    static char buf[65536];
    long total = 0;
    int r;
    do {
        int count = 0;
        r = req.get_response_body(c, buf, sizeof(buf), &count, 30);
        total += count;
    } while (r == QSHTTP_IN_PROGRESS);
    return r == QSHTTP_COMPLETE ? total : -1;
}

// The same file through openssl s_client; seconds, or a negative value.
double SClientSeconds(WwwServer& www, const std::string& name) {
    std::string reqFile = www.dir().file("req-" + name);
    // HTTP/1.0 so s_server closes after the reply, which lets s_client exit.
    WriteFile(reqFile, "GET /" + name + " HTTP/1.0\r\n\r\n");
    Process p;
    // The measured time includes starting the s_client process.
    double start = Seconds();
    if (!p.Start({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(www.port()), "-tls1_2",
                  "-quiet", "-CAfile", www.ca(), "-servername", "localhost", "-verify_return_error"},
                 "/dev/null", www.dir().file("s_client.err"), false, reqFile))
        return -1;
    int status = p.Wait(120000);
    double took = Seconds() - start;
    if (status != 0)
        fprintf(stderr, "s_client ended with %d: %s\n", status, ReadFile(www.dir().file("s_client.err")).c_str());
    return status == 0 ? took : -1;
}

// Only our time is reported as iteration time (manual time). vs_openssl above 1 means ours was
// faster. Example: 64 MiB over 5 iterations makes mib 320.
void BM_HttpBodyOverTls(benchmark::State& state) {
    WwwServer& www = WwwServer::Get();
    if (!www.ok()) {
        state.SkipWithError("openssl s_server did not start");
        return;
    }
    size_t size = size_t(state.range(0));
    std::string name = www.File(size);
    std::string ca = www.ca();
    QSSSLSession sess(ca.c_str());
    if (QSSSL_init(&sess, false) != 0) {
        state.SkipWithError("QSSSL_init failed");
        return;
    }
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        double start = Seconds();
        long got = -1;
        {
            // s_server serves one connection at a time: ours ends before s_client starts.
            auto c = Connect(&sess, www.port());
            // If the download fails, got stays -1 and the run stops.
            if (c->timed_connect(30) == QSHTTP_COMPLETE) got = Fetch(c.get(), "/" + name, "1.0");
        }
        double took = Seconds() - start;
        if (got != long(size)) {
            state.SkipWithError("download failed");
            break;
        }
        double base = SClientSeconds(www, name);
        if (base <= 0) {
            state.SkipWithError("s_client failed");
            break;
        }
        state.SetIterationTime(took);
        ours += took;
        theirs += base;
    }
    QSSSL_free(&sess);
    double mib = double(size) * double(state.iterations()) / (1024.0 * 1024.0);
    state.SetBytesProcessed(int64_t(size) * int64_t(state.iterations()));
    if (ours > 0 && theirs > 0) {
        state.counters["ours_MiB/s"] = mib / ours;
        state.counters["s_client_MiB/s"] = mib / theirs;
        state.counters["vs_openssl"] = theirs / ours;
    }
}
// Bodies of 8 MiB and 64 MiB, five iterations each.
BENCHMARK(BM_HttpBodyOverTls)
    ->Arg(8 << 20)
    ->Arg(64 << 20)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Ten requests over one connection object: one handshake when the server
// keeps the connection, one per request when it closes after each answer.
void BM_HandshakesPerSequence(benchmark::State& state) {
    const int kRequests = 10;
    bool keepAlive = state.range(0) != 0;
    WwwServer& www = WwwServer::Get();
    ScriptedPeer keeper;
    int port;
    std::string path;
    // With keep-alive, a scripted peer answers every request on a connection with a 1024-byte
    // body. Otherwise s_server answers one HTTP/1.0 request per connection with a 1024-byte file.
    if (keepAlive) {
        if (!keeper.Start(R"({"connections": [[["serve_keepalive", 1024]]], "repeat_last": true})")) {
            state.SkipWithError("scripted peer did not start");
            return;
        }
        port = keeper.port();
        path = "/";
    } else {
        if (!www.ok()) {
            state.SkipWithError("openssl s_server did not start");
            return;
        }
        port = www.port();
        path = "/" + www.File(1024);
    }
    std::string ca = Pki::Get().ca();
    QSSSLSession sess(ca.c_str());
    QSSSL_init(&sess, false);
    // OpenSSL's count of completed client handshakes on this context; the difference over the loop
    // is the handshakes made. Example: 5 sequences that handshake on every request give 50, which
    // is 10 per sequence.
    long before = SSL_CTX_sess_connect_good(sess.ctx);
    for (auto _ : state) {
        auto c = Connect(&sess, port);
        for (int i = 0; i < kRequests; i++) {
            if (Fetch(c.get(), path, keepAlive ? "1.1" : "1.0") != 1024) {
                state.SkipWithError("request failed");
                break;
            }
        }
    }
    long handshakes = SSL_CTX_sess_connect_good(sess.ctx) - before;
    QSSSL_free(&sess);
    state.counters["requests_per_seq"] = kRequests;
    state.counters["handshakes_per_seq"] = double(handshakes) / double(state.iterations());
}
// Runs keepalive=1 first, then keepalive=0.
BENCHMARK(BM_HandshakesPerSequence)->ArgName("keepalive")->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
