// LIBS: qsipsec qsxp
// ESP encapsulation and decapsulation per packet, beside OpenSSL's own
// AES-CBC plus HMAC over the same sizes (raw EVP calls, measured in the same
// run). The ratio printed at the end (OpenSSL time / ours) is the figure.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "xplatform/qsipsec/IpsecZrSA.h"

namespace {

// Number of distinct encrypted packets prepared for decapsulation; after all of them have been
// replayed, the inbound sequence is reset so the same packets are accepted again.
const int kRing = 1024;

// Repeats request lines whose page number cycles through eleven values (i % 11), then cuts the
// last line short with resize. Each line is 53 bytes, so n = 64 gives the first line plus the
// first 11 bytes of the second.
std::vector<unsigned char> payload(size_t n) {
    // Text-like: compressible when compression is on.
    std::vector<unsigned char> b;
    for (int i = 0; b.size() < n; i++) {
        std::string s = "GET /portal/" + std::to_string(i % 11) + ".html HTTP/1.1\r\nHost: intranet.example\r\n";
        b.insert(b.end(), s.begin(), s.end());
    }
    b.resize(n);
    return b;
}

// Starts from the client defaults and overrides only the three algorithm fields; the int arguments
// are narrowed to uint8_t.
IpsecSaParams params(int enc, int auth, int compr) {
    IpsecSaParams p;
    IpsecSaParamsSetClientDefaults(p);
    p.encrType = uint8_t(enc);
    p.authType = uint8_t(auth);
    p.comprType = uint8_t(compr);
    return p;
}

// Any cipher other than kAES is labelled AES256, and any MAC other than kSHA1 SHA256; that is
// exact for the two values of each that main passes. These labels become part of the benchmark
// names.
const char* encName(int enc) { return enc == CryptoAlg::kAES ? "AES128" : "AES256"; }
const char* authName(int auth) { return auth == HmacAlg::kSHA1 ? "SHA1" : "SHA256"; }
const char* comprName(int compr) { return compr == ComprAlg::kNull ? "off" : compr == ComprAlg::kLZO ? "lzo" : "deflate"; }

// kIsRate makes the library divide the bit count by the run's elapsed time, so the counter reads
// in Gbit/s of payload, not counting ESP overhead. Example: 1,000,000 packets of 1400 bytes in one
// second give 11.2.
void rate(benchmark::State& state, size_t len) {
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["Gbit/s"] =
        benchmark::Counter(double(state.iterations()) * double(len) * 8 / 1e9, benchmark::Counter::kIsRate);
}

// 64 random bytes of key material per benchmark. Decap hands the same bytes to both SAs so the
// inbound one can undo what the outbound one produced.
struct Keys {
    std::vector<unsigned char> km = std::vector<unsigned char>(64);
    Keys() { RAND_bytes(km.data(), 64); }
};

void Encap(benchmark::State& state, int enc, int auth, int compr, size_t len) {
    Keys k;
    IpsecZrSA sa(kIpsecOutbound, params(enc, auth, compr), 0x01020304, k.km.data(), 64, nullptr);
    std::vector<unsigned char> in = payload(len);
    IpsecPacket pkt;
    // Reserved once, outside the loop, for the payload plus the SA's largest overhead.
    pkt.reserve(len + IpsecZrSA::kMaxOverhead);
    for (auto _ : state) {
        // A fresh inner packet each time (the copy is counted against us).
        pkt.resize(len);
        memcpy(pkt.mutableData(), in.data(), len);
        if (!sa.encapsulate(pkt)) state.SkipWithError("encapsulate failed");
        benchmark::DoNotOptimize(pkt.data());
        // When the SA reports that a rekey is due, resetting the sequence keeps the loop on the
        // same SA for any number of iterations.
        if (sa.rekeyNeeded()) sa.setSeq(0);
    }
    rate(state, len);
}

void Decap(benchmark::State& state, int enc, int auth, int compr, size_t len) {
    Keys k;
    IpsecSaParams p = params(enc, auth, compr);
    // Both SAs share this SPI and the key bytes, so packets built by out match the inbound SA.
    uint32_t spi = IpsecSA::allocateSpi();
    std::unique_ptr<IpsecZrSA> in(new IpsecZrSA(kIpsecInbound, p, spi, k.km.data(), 64, nullptr));
    IpsecZrSA out(kIpsecOutbound, p, spi, k.km.data(), 64, nullptr);
    std::vector<unsigned char> plain = payload(len);
    std::vector<std::vector<unsigned char>> ring;
    // Packets are encrypted here, outside the timed loop, so only decapsulation is measured. Each
    // entry carries the next outbound sequence number in order.
    for (int i = 0; i < kRing; i++) {
        IpsecPacket pkt;
        pkt.append(plain.data(), len);
        out.encapsulate(pkt);
        ring.emplace_back(pkt.data(), pkt.data() + pkt.size());
    }
    IpsecPacket pkt;
    pkt.reserve(65536);
    int i = 0;
    for (auto _ : state) {
        const std::vector<unsigned char>& e = ring[size_t(i)];
        pkt.resize(e.size());
        memcpy(pkt.mutableData(), e.data(), e.size());
        // decapsulate works in place on pkt, which is why each ring entry is copied first. A
        // recovered length other than len counts as a failure.
        if (!in->decapsulate(pkt) || pkt.size() != len) state.SkipWithError("decapsulate failed");
        benchmark::DoNotOptimize(pkt.data());
        if (++i == kRing) {
            // The same packets again: start the window over (in-order stream).
            i = 0;
            in->setSeq(0);
        }
    }
    rate(state, len);
}

// OpenSSL alone: one cipher context and one HMAC context, keyed once.
struct Raw {
    // The cipher uses the first 16 or 32 key bytes and the HMAC 20 or 32 bytes from offset 32.
    // Padding is off, so every crypt length must be a multiple of 16; paddedLen provides that.
    Raw(int enc, int auth, bool encrypt) {
        RAND_bytes(key, sizeof(key));
        cipher = EVP_CIPHER_fetch(nullptr, enc == CryptoAlg::kAES ? "AES-128-CBC" : "AES-256-CBC", nullptr);
        ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        mctx = EVP_MAC_CTX_new(mac);
        OSSL_PARAM ps[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                             const_cast<char*>(auth == HmacAlg::kSHA1 ? "SHA1" : "SHA256"), 0),
                            OSSL_PARAM_construct_end()};
        EVP_MAC_init(mctx, key + 32, auth == HmacAlg::kSHA1 ? 20 : 32, ps);
        // ICV lengths of HMAC-SHA1-96 and HMAC-SHA256-128. Only the decrypt side compares this
        // many bytes.
        icv = auth == HmacAlg::kSHA1 ? 12 : 16;
    }
    ~Raw() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        EVP_MAC_CTX_free(mctx);
        EVP_MAC_free(mac);
    }
    void crypt(unsigned char* dst, const unsigned char* src, size_t n, const unsigned char* iv) {
        int out = 0;
        // Passing only the IV, with enc = -1, re-arms the context for a new packet and keeps the
        // cipher, key and direction from the constructor. No final call is needed because padding
        // is off and n is block-aligned.
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
        EVP_CipherUpdate(ctx, dst, &out, src, int(n));
    }
    void hmac(const unsigned char* data, size_t n, unsigned char* md) {
        size_t outl = 0;
        // A null key reuses the key set in the constructor. The full digest is written, up to the
        // 64-byte limit given to final.
        EVP_MAC_init(mctx, nullptr, 0, nullptr);
        EVP_MAC_update(mctx, data, n);
        EVP_MAC_final(mctx, md, &outl, 64);
    }
    unsigned char key[64];
    EVP_CIPHER* cipher;
    EVP_CIPHER_CTX* ctx;
    EVP_MAC* mac;
    EVP_MAC_CTX* mctx;
    size_t icv;
};

// The same amount of work as an ESP packet of len payload bytes: encrypt the
// padded part, HMAC over header, IV and ciphertext.
size_t paddedLen(size_t len) { return 16 * ((len + 2) / 16 + 1); }

// paddedLen adds the 2 trailer bytes and rounds up to the next 16-byte block: 64 → 80, 512 → 528,
// 1400 → 1408. out holds the 8-byte header and 16-byte IV (24 bytes), the ciphertext, and room for
// a 64-byte digest.
void OpenSslEncrypt(benchmark::State& state, int enc, int auth, size_t len) {
    Raw raw(enc, auth, true);
    size_t p = paddedLen(len);
    std::vector<unsigned char> plain(p, 1), out(24 + p + 64), iv(16, 2);
    for (auto _ : state) {
        raw.crypt(out.data() + 24, plain.data(), p, iv.data());
        raw.hmac(out.data(), 24 + p, out.data() + 24 + p);
        benchmark::DoNotOptimize(out.data());
    }
    rate(state, len);
}

void OpenSslDecrypt(benchmark::State& state, int enc, int auth, size_t len) {
    Raw raw(enc, auth, false);
    size_t p = paddedLen(len);
    std::vector<unsigned char> pkt(24 + p + 64, 3), out(p), md(64);
    for (auto _ : state) {
        raw.hmac(pkt.data(), 24 + p, md.data());
        // The packet bytes are constant, so the result never steers control flow. DoNotOptimize
        // keeps the compare in each round anyway.
        benchmark::DoNotOptimize(CRYPTO_memcmp(md.data(), pkt.data() + 24 + p, raw.icv));
        // The IV is read from bytes 8 to 23 and the ciphertext from byte 24.
        raw.crypt(out.data(), pkt.data() + 24, p, pkt.data() + 8);
        benchmark::DoNotOptimize(out.data());
    }
    rate(state, len);
}

// For example, key("encapsulate", kAES, kSHA1, 64, "off") gives
// "encapsulate/AES128-SHA1/64/compr:off". Registration and the table lookups both build names
// through this function, which is what makes them match.
std::string key(const char* what, int enc, int auth, size_t len, const char* compr = nullptr) {
    std::string s = std::string(what) + "/" + encName(enc) + "-" + authName(auth) + "/" + std::to_string(len);
    if (compr) s += std::string("/compr:") + compr;
    return s;
}

// Keeps each run's time per packet for the ratio table.
class Collector : public benchmark::ConsoleReporter {
public:
    // Stores each successful run's adjusted CPU time per iteration under its name, then prints as
    // usual. Runs with errors get no entry, so their rows are left out of the table.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

}  // namespace

// 2 ciphers × 2 MACs × 3 sizes make 12 groups. Each group has one OpenSSL encrypt, three
// encapsulate, one OpenSSL decrypt and three decapsulate benchmarks: 96 in all.
int main(int argc, char** argv) {
    const int encs[] = {CryptoAlg::kAES, CryptoAlg::kAES256};
    const int auths[] = {HmacAlg::kSHA1, HmacAlg::kSHA256};
    const int comprs[] = {ComprAlg::kNull, ComprAlg::kLZO, ComprAlg::kDeflate};
    const size_t lens[] = {64, 512, 1400};
    for (int enc : encs)
        for (int auth : auths)
            for (size_t len : lens) {
                benchmark::RegisterBenchmark(key("OpenSSL-encrypt+hmac", enc, auth, len).c_str(), OpenSslEncrypt, enc,
                                             auth, len);
                for (int c : comprs)
                    benchmark::RegisterBenchmark(key("encapsulate", enc, auth, len, comprName(c)).c_str(), Encap, enc,
                                                 auth, c, len);
                benchmark::RegisterBenchmark(key("OpenSSL-hmac+decrypt", enc, auth, len).c_str(), OpenSslDecrypt, enc,
                                             auth, len);
                for (int c : comprs)
                    benchmark::RegisterBenchmark(key("decapsulate", enc, auth, len, comprName(c)).c_str(), Decap, enc,
                                                 auth, c, len);
            }
    benchmark::Initialize(&argc, argv);
    Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    printf("\nratio = OpenSSL AES-CBC+HMAC time / our time per packet (1.0 = as fast as OpenSSL alone)\n");
    printf("%-22s %6s %-8s %10s %10s %10s %8s\n", "algorithms", "bytes", "compr", "ours ns", "Gbit/s", "openssl ns",
           "ratio");
    // Every compression mode is set against the same OpenSSL baseline for its direction, cipher,
    // MAC and size. Gbit/s is len × 8 / ns: 1400 bytes in 1000 ns gives 11.2. A ratio above 1
    // means ours was faster.
    for (int enc : encs)
        for (int auth : auths)
            for (size_t len : lens)
                for (int dir = 0; dir < 2; dir++)
                    for (int c : comprs) {
                        std::string base = key(dir ? "OpenSSL-hmac+decrypt" : "OpenSSL-encrypt+hmac", enc, auth, len);
                        std::string ours = key(dir ? "decapsulate" : "encapsulate", enc, auth, len, comprName(c));
                        if (!rep.ns.count(base) || !rep.ns.count(ours)) continue;
                        std::string algs = std::string(dir ? "decap " : "encap ") + encName(enc) + "-" + authName(auth);
                        printf("%-22s %6zu %-8s %10.1f %10.2f %10.1f %8.2f\n", algs.c_str(), len, comprName(c),
                               rep.ns[ours], double(len) * 8 / rep.ns[ours], rep.ns[base], rep.ns[base] / rep.ns[ours]);
                    }
    benchmark::Shutdown();
    return 0;
}
