// LIBS: qszrsvc qshttp qsipsec qsxp
// IPv4 packets through the tunnel's device adapter, on a real tun device in
// a network namespace of this process: packets read from the device (checked,
// then handed to the tunnel) and buffers of packets from the gateway (split
// and written to the device). The first byte picks the direction.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "xplatform/qszrsvc/AdapterBase.h"

uint32_t IpsecSessionGetMtuToOxa(IpsecSession*) { return 0; }
bool IpsecSessionSendKmpMsg(IpsecSession*, int, TLVBuffer&) { return false; }

namespace {

struct Counter : IpsecTunAdapterCallback {
    size_t packets = 0;
    bool receiveFromTun(IpsecPacket& pkt, bool) override {
        if (pkt.size() < 20) __builtin_trap();
        packets++;
        return true;
    }
};

AdapterBase* g_adapter;
Counter g_counter;

void bringUp(const char* name) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) abort();
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) abort();
    close(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A namespace of our own: the device and what is written to it stay there.
    // Without one (neither root nor user namespaces) nothing is fuzzed, and it says so.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        perror("fuzz_tun: no network namespace of its own, skipped");
        return 0;
    }
    g_adapter = new AdapterBase(nullptr);
    if (!g_adapter->open()) {
        fprintf(stderr, "fuzz_tun: no tun device, skipped\n");
        delete g_adapter;
        g_adapter = nullptr;
        return 0;
    }
    bringUp(g_adapter->ifName().c_str());
    g_adapter->setAdapterCallback(&g_counter);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_adapter || size < 1 || size > AdapterBase::kRecvBufSize + 1) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    if (mode & 1) {
        IpsecPacket pkt;
        pkt.append(data, size);
        uint32_t bad = g_adapter->badPkts(), written = g_adapter->recvPkts();
        bool ok = g_adapter->sendToTun(pkt);
        if (ok && g_adapter->badPkts() != bad) __builtin_trap();
        if (g_adapter->recvPkts() - written > size / 20) __builtin_trap();
    } else {
        char buf[AdapterBase::kRecvBufSize];
        memcpy(buf, data, size);
        size_t before = g_counter.packets;
        g_adapter->hookSendToGw(buf, unsigned(size));
        // Only a packet whose length field matches what was read goes on.
        if (g_counter.packets != before && (size < 20 || (size_t(data[2]) << 8 | data[3]) != size)) __builtin_trap();
    }
    // Drain what the device queued back (nothing reads it otherwise).
    char sink[2048];
    while (read(g_adapter->fd(), sink, sizeof(sink)) > 0) {
    }
    return 0;
}
