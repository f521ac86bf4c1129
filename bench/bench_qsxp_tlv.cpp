// LIBS: qsipsec qsxp
// TLV build and parse of a typical control message, and putting the 20-byte frame
// header in front of a 1400-byte packet, against a copy into a fresh buffer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xplatform/qsipsec/QsIpc.h"
#include "xplatform/qsxp/TLVMessage.h"

namespace {

const size_t kPacket = 1400;

void buildConnect(TLVMessage& m, const std::string& cookie) {
    m.addGroup(203);
    m.addString(1, "gateway.example.test");
    m.addString(2, cookie.c_str());
    m.addString(3, "proxy.example.test");
    m.addInt16(4, 8080);
    m.addInt32(5, 0);
    m.addInt8(6, 1);
    m.addString(7, "");
    m.addGroup(201);
    m.addInt32(1, 40);
}

void BM_TlvBuildAndParse(benchmark::State& state) {
    std::string cookie(200, 'c');
    for (auto _ : state) {
        TLVMessage out;
        buildConnect(out, cookie);
        const TLVBuffer& wire = out.getPacket();
        // The receiver sees a view of its receive buffer and adopts a copy.
        TLVMessage in;
        if (!in.setPacket(TLVBuffer(wire.data(), wire.size()))) state.SkipWithError("invalid");
        const char* host = in.getString(203, 1);
        const char* ck = in.getString(203, 2);
        uint16_t port = 0;
        uint32_t flags = 0, timeout = 0;
        uint8_t fips = 0;
        in.getInt16(203, 4, port);
        in.getInt32(203, 5, flags);
        in.getInt8(203, 6, fips);
        in.getInt32(201, 1, timeout);
        benchmark::DoNotOptimize(host);
        benchmark::DoNotOptimize(ck);
        benchmark::DoNotOptimize(port + flags + fips + timeout);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlvBuildAndParse);

unsigned char g_hdr[kQsIpcHeaderLen];

// Baseline: a fresh buffer, the header and the packet copied into it.
void BM_HeaderMemcpyBaseline(benchmark::State& state) {
    unsigned char* packet = static_cast<unsigned char*>(malloc(kPacket));
    memset(packet, 0x5A, kPacket);
    for (auto _ : state) {
        unsigned char* frame = static_cast<unsigned char*>(malloc(kQsIpcHeaderLen + kPacket));
        memcpy(frame, g_hdr, kQsIpcHeaderLen);
        memcpy(frame + kQsIpcHeaderLen, packet, kPacket);
        benchmark::DoNotOptimize(frame);
        benchmark::ClobberMemory();
        free(frame);
    }
    free(packet);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}
BENCHMARK(BM_HeaderMemcpyBaseline);

// The buffer owned alone: the header goes in front within the same storage.
void BM_HeaderPrependOwned(benchmark::State& state) {
    TLVBuffer packet;
    packet.resize(kPacket);
    memset(packet.mutableData(), 0x5A, kPacket);
    for (auto _ : state) {
        packet.prepend(g_hdr, kQsIpcHeaderLen);
        benchmark::DoNotOptimize(packet.data());
        packet.ltrim(kQsIpcHeaderLen);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}
BENCHMARK(BM_HeaderPrependOwned);

// As a send does it: a shared copy of the body gets the header, so it takes storage of its own.
void BM_HeaderPrependShared(benchmark::State& state) {
    TLVBuffer packet;
    packet.resize(kPacket);
    memset(packet.mutableData(), 0x5A, kPacket);
    for (auto _ : state) {
        TLVBuffer frame(packet);
        frame.prepend(g_hdr, kQsIpcHeaderLen);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}
BENCHMARK(BM_HeaderPrependShared);

}  // namespace

BENCHMARK_MAIN();
