// LIBS: hostchecker qsxp OpenSSL::Crypto
// A 100-rule policy (40 file rules with both checksums, 30 process rules, 30
// port rules) against 200 processes and 1,000 sockets, beside its baselines:
// a bare /proc walk, a bare read of the socket tables, and OpenSSL's digests
// of the same files. Run as root, the processes live in a PID namespace of
// their own with its own /proc, so no rule sees the machine's processes;
// otherwise the process rules are left out.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kyvel_linux/HostChecker/HCLinuxImc.h"
#include "kyvel_linux/HostChecker/PortHCRule.h"

namespace {

// Each of the four socket tables gets kSockets / 4 = 250 entries.
const int kFiles = 40, kProcRules = 30, kPortRules = 30, kProcesses = 200, kSockets = 1000;
const size_t kFileSize = 256 * 1024;

// Set by setUp and main before any benchmark runs, then read by the benchmarks.
std::string g_dir;
bool g_withProcesses = false;
std::vector<pid_t> g_children;

// Two lowercase hex digits per byte, high nibble first, so 0xAB becomes "ab". This is the form the
// checksums take in the policy text.
std::string hexOf(const unsigned char* d, unsigned n) {
    static const char h[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += h[d[i] >> 4], s += h[d[i] & 15];
    return s;
}

// OpenSSL's one-shot digest of a whole file read into memory: the baseline.
std::string opensslDigest(const char* md, const std::string& path) {
    // Reads at most kFileSize bytes. If the file cannot be opened, n stays 0 and the result is the
    // digest of empty input.
    std::vector<unsigned char> data(kFileSize);
    FILE* f = fopen(path.c_str(), "rb");
    size_t n = f ? fread(data.data(), 1, data.size(), f) : 0;
    if (f) fclose(f);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), n, d, &len, EVP_get_digestbyname(md), nullptr);
    return hexOf(d, len);
}

// mkdtemp rewrites the template in place to a new, unique directory; g_dir keeps a copy.
void setUp() {
    char t[] = "/tmp/bench_hostcheck.XXXXXX";
    g_dir = mkdtemp(t);
    std::vector<char> data(kFileSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);
    for (int i = 0; i < kFiles; ++i) {
        // A different first byte per file gives each of the 40 files its own MD5 and SHA-256.
        data[0] = char(i);
        FILE* f = fopen((g_dir + "/f" + std::to_string(i)).c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    mkdir((g_dir + "/net").c_str(), 0755);
    const char* header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const char* names[4] = {"tcp", "tcp6", "udp", "udp6"};
    // IPv4 tables (even t) get 8-digit hex addresses and IPv6 tables 32-digit ones. Local ports
    // are 1000 + i in hex, for example i = 0 gives 03E8. So each table covers ports 1000 to 1249.
    for (int t = 0; t < 4; ++t) {
        FILE* f = fopen((g_dir + "/net/" + names[t]).c_str(), "w");
        fputs(header, f);
        for (int i = 0; i < kSockets / 4; ++i)
            fprintf(f, "%4d: %s:%04X %s:0000 %02X 00000000:00000000 00:00000000 00000000     0        0 %d 1 0000000000000000 100 0 0 10 0\n",
                    i, t % 2 ? "00000000000000000000000001000000" : "0100007F", 1000 + i,
                    t % 2 ? "00000000000000000000000000000000" : "00000000", i % 3 ? 0x0A : 0x01, 5000 + i);
        fclose(f);
    }
    // Port rules read these generated tables instead of the system's.
    PortHCRule::setProcNetDir(g_dir + "/net");

    // File rules carry OpenSSL's own digests of the files, so the checksums should match. Process
    // rules alternate between "sleep" (flag 1) and a name no process has (flag 0).
    std::string policy;
    auto param = [&](const std::string& v) { policy += "<param name=\"parameter\" value=\"" + v + "\">\n"; };
    for (int i = 0; i < kFiles; ++i) {
        std::string p = g_dir + "/f" + std::to_string(i);
        param("policy=file" + std::to_string(i) + ";object_number=1;provider=file;file1=" + p +
              ";cksum1=" + opensslDigest("MD5", p) + ";sha256cksum=" + opensslDigest("SHA256", p) + ";flag1=1");
    }
    if (g_withProcesses)
        for (int i = 0; i < kProcRules; ++i)
            param("policy=proc" + std::to_string(i) + ";object_number=1;provider=process;process1=" +
                  (i % 2 ? "sleep" : "nothere" + std::to_string(i)) + ";cksum1=;flag1=" + (i % 2 ? "1" : "0"));
    // Rule i lists 1000 + 3i and the range 1001 + 3i to 1002 + 3i: i = 0 gives "1000,1001-1002"
    // and i = 29 gives "1087,1088-1089".
    for (int i = 0; i < kPortRules; ++i)
        param("policy=port" + std::to_string(i) + ";object_number=1;provider=port;port1=" + std::to_string(1000 + 3 * i) +
              "," + std::to_string(1001 + 3 * i) + "-" + std::to_string(1002 + 3 * i) + ";flag1=0");
    HCLinuxImc::getInstance().parseMessage(policy);
}

// Without process rules the policy has 70 rules, not 100; the policies counter reports the number
// actually loaded.
void BM_Policy100(benchmark::State& state) {
    std::string text;
    eComplianceStatus st;
    for (auto _ : state) {
        HCLinuxImc::getInstance().evaluatePolicies(text, st);
        benchmark::DoNotOptimize(text);
    }
    state.counters["policies"] = double(HCLinuxImc::getInstance().policies().size());
    state.counters["processes"] = g_withProcesses ? kProcesses : 0;
}

void BM_ProcWalk(benchmark::State& state) {
    char buf[1024];
    for (auto _ : state) {
        DIR* d = opendir("/proc");
        int n = 0;
        while (struct dirent* e = readdir(d)) {
            // Only names starting with a nonzero digit are process directories. Inside the new
            // namespace these are the namespace's own processes.
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY);
            if (fd >= 0) n += int(read(fd, buf, sizeof buf)), close(fd);
        }
        closedir(d);
        benchmark::DoNotOptimize(n);
    }
}

void BM_TableRead(benchmark::State& state) {
    char buf[65536];
    for (auto _ : state) {
        size_t total = 0;
        for (const char* t : {"tcp", "tcp6", "udp", "udp6"}) {
            int fd = open((g_dir + "/net/" + t).c_str(), O_RDONLY);
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) total += size_t(n);
            close(fd);
        }
        benchmark::DoNotOptimize(total);
    }
}

double secondsOf(void (*fn)()) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each file is read twice, once per digest, matching the two checksums each file rule carries.
void opensslAll() {
    for (int i = 0; i < kFiles; ++i) {
        std::string p = g_dir + "/f" + std::to_string(i);
        benchmark::DoNotOptimize(opensslDigest("MD5", p));
        benchmark::DoNotOptimize(opensslDigest("SHA256", p));
    }
}

void fileRulesAll() {
    for (int i = 0; i < kFiles; ++i) {
        std::string e;
        HCLinuxImc::getInstance().policies().at("file" + std::to_string(i))->evaluatePolicy(e);
    }
}

// The 40 file rules' checksums against OpenSSL's digests of the same files.
void BM_FileChecksums(benchmark::State& state) {
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        ours += secondsOf(&fileRulesAll);
        state.PauseTiming();
        theirs += secondsOf(&opensslAll);
        state.ResumeTiming();
    }
    state.counters["MB_s"] = ours > 0 ? double(state.iterations()) * kFiles * 2 * kFileSize / 1e6 / ours : 0;
    state.counters["openssl_MB_s"] = theirs > 0 ? double(state.iterations()) * kFiles * 2 * kFileSize / 1e6 / theirs : 0;
    state.counters["vs_openssl"] = ours > 0 ? theirs / ours : 0;
}

BENCHMARK(BM_Policy100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileChecksums)->Unit(benchmark::kMillisecond)->UseRealTime();

// setUp must come first, because the benchmarks read g_dir and the loaded policy. Afterwards,
// policies are cleared and the temporary tree is removed by running rm directly, with no shell.
int runBenchmarks(int argc, char** argv) {
    setUp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    HCLinuxImc::getInstance().clearPolicyHash();
    std::string cmd = g_dir;
    pid_t p = fork();
    if (p == 0) {
        execl("/bin/rm", "rm", "-rf", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    waitpid(p, nullptr, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // unshare with CLONE_NEWPID moves only later children into the new PID namespace, hence the
    // fork below. If the caller is not root or unshare fails, everything runs without process
    // rules.
    if (geteuid() != 0 || unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        fprintf(stderr, "bench_hostcheck: not root: process rules left out\n");
        return runBenchmarks(argc, argv);
    }
    // The first child is process 1 of the new namespace; its /proc shows only its own.
    pid_t init = fork();
    // The parent waits for the namespace's first process and passes on its exit status, or 1 if it
    // did not exit normally.
    if (init != 0) {
        int status = 0;
        waitpid(init, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    // Making every mount private keeps the new /proc mount from propagating out of this mount
    // namespace. Only then is a proc matching the new PID namespace mounted.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        fprintf(stderr, "bench_hostcheck: no private /proc: process rules left out\n");
    } else {
        g_withProcesses = true;
        // 200 sleeping processes give the "sleep" process rules something to find.
        for (int i = 0; i < kProcesses; ++i) {
            pid_t c = fork();
            if (c == 0) {
                execl("/bin/sleep", "sleep", "3600", (char*)nullptr);
                _exit(127);
            }
            g_children.push_back(c);
        }
    }
    int rc = runBenchmarks(argc, argv);
    // The children are killed and reaped before returning.
    for (pid_t c : g_children) kill(c, SIGKILL);
    for (pid_t c : g_children) waitpid(c, nullptr, 0);
    return rc;
}
