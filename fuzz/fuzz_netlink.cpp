// LIBS: qszrsvc qshttp qsipsec qsxp
// Route and address notifications as the kernel sends them on the route
// monitor's netlink socket. Only the kernel can send there, so this program
// supplies recvfrom() itself: the monitor's read gets the input as one
// datagram, from the kernel or (first byte's low bit) from another sender.
#include <errno.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "xplatform/qszrsvc/AdapterBase.h"
#include "xplatform/qszrsvc/RouteMonitorBase.h"

uint32_t IpsecSessionGetMtuToOxa(IpsecSession*) { return 0; }
bool IpsecSessionSendKmpMsg(IpsecSession*, int, TLVBuffer&) { return false; }

namespace {
const uint8_t* g_data;
size_t g_size;
uint32_t g_pid;
int g_reads;

bool disconnect(IpsecSession*, uint32_t) { return true; }

// Keeps the platform layer away from the machine's routes.
class Monitor : public RouteMonitorBase {
public:
    Monitor() : RouteMonitorBase(nullptr, disconnect) {}
    int do_add_route(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*) override { return -1; }
    int do_del_route(uint32_t, uint32_t, uint32_t, uint32_t) override { return -1; }
    int get_curr_routes() override { return 0; }
};
}  // namespace

extern "C" ssize_t recvfrom(int, void* buf, size_t len, int, struct sockaddr* from, socklen_t* fromLen) {
    if (!g_data) {
        errno = EBADF;
        return -1;
    }
    if (g_reads++) {
        errno = EAGAIN;  // one datagram per event
        return -1;
    }
    size_t n = g_size < len ? g_size : len;
    memcpy(buf, g_data, n);
    if (from && fromLen && *fromLen >= sizeof(sockaddr_nl)) {
        sockaddr_nl nl;
        memset(&nl, 0, sizeof(nl));
        nl.nl_family = AF_NETLINK;
        nl.nl_pid = g_pid;
        memcpy(from, &nl, sizeof(nl));
        *fromLen = sizeof(nl);
    }
    return ssize_t(n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    g_pid = data[0] & 1;
    g_data = data + 1;
    g_size = size - 1;
    g_reads = 0;
    Monitor m;
    m.handleIo(nullptr);
    g_data = nullptr;
    return 0;
}
