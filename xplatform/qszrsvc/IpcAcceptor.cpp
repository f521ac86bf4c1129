/*
 * Accepts local IPC connections on a loopback TCP port and hands each accepted socket to an
 * IpcConnection. init binds and listens, registers the socket for read events and publishes the
 * acceptor in g_ipc_acceptor, so a second init fails while one exists. handleIo takes one
 * connection per event and refuses it while a connection is active or unless its peer is a live
 * socket owned by root or this process's user. Otherwise it marks the acceptor connected until
 * resetConn clears the flag. A failing accept stops read events for a second, and handleTimer
 * turns them back on.
 */
#include "xplatform/qszrsvc/IpcAcceptor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/IpcConnection.h"
#include "xplatform/qszrsvc/IpcPeerCred.h"

#define IPC_EVENT "IpcConn"

// Set only by a successful init and cleared by that acceptor's destructor.
IpcAcceptor* g_ipc_acceptor = nullptr;

IpcAcceptor::IpcAcceptor(uint16_t port)
    : m_sock(-1), m_port(port), m_error(0), m_is_connected(false), m_io_handle(this), m_pause(this) {}

IpcAcceptor::~IpcAcceptor() {
    if (m_sock != -1) close(m_sock);
    m_sock = -1;
    // Only the published acceptor registered with the dispatcher, so only it unregisters.
    if (g_ipc_acceptor == this) {
        QSLOG(IPC_EVENT, kQSLogDebug, "unregistering the IPC acceptor IO handler");
        m_io_handle.unregister();
        g_ipc_acceptor = nullptr;
    }
}

bool IpcAcceptor::init() {
    if (g_ipc_acceptor) {
        QSLOG(IPC_EVENT, kQSLogError, "g_ipc_acceptor alread exists %p", static_cast<void*>(g_ipc_acceptor));
        return false;
    }
    // Non-blocking so accept4 returns EAGAIN instead of blocking when the pending connection has
    // gone.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        m_error = uint32_t(errno);
        QSLOG(IPC_EVENT, kQSLogError, "create socket failed with error %d", int(m_error));
        return false;
    }
    int on = 1;
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // Records the name of the first failing call; errno is read once afterwards, before any other
    // call can change it.
    const char* failed = nullptr;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        failed = "setsockopt";
    } else if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        failed = "bind";
    } else if (listen(s, 1) != 0) {
        failed = "listen";
    } else if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        failed = "getsockname";
    }
    if (failed) {
        m_error = uint32_t(errno);
        if (strcmp(failed, "bind") == 0)
            QSLOG(IPC_EVENT, kQSLogError, "bind failed to port %d. Error %d", int(m_port), int(m_error));
        else if (strcmp(failed, "listen") == 0)
            QSLOG(IPC_EVENT, kQSLogError, "listen failed with error %d", int(m_error));
        else
            QSLOG(IPC_EVENT, kQSLogError, "%s failed. Error %d", failed, int(m_error));
        close(s);
        return false;
    }
    // If port 0 was requested, the kernel chose a free port; getsockname reads back the actual one
    // for m_port.
    m_port = ntohs(sa.sin_port);
    QSLOG(IPC_EVENT, kQSLogInfo, "listening for IPC connections on port %d", int(m_port));
    QSLOG(IPC_EVENT, kQSLogInfo, "registering the IPC acceptor (0x%08X) IO handler", unsigned(uintptr_t(this)));
    m_io_handle.setHandler(this);
    if (!m_io_handle.registerFd(s)) {
        m_error = EBADF;
        close(s);
        return false;
    }
    // Read events only; a readable listener means a connection is waiting.
    m_io_handle.wantEvents(true, false);
    m_sock = s;
    g_ipc_acceptor = this;
    return true;
}

// Re-enables read events after the one-second pause set by handleIo, unless the socket has been
// closed.
bool IpcAcceptor::handleTimer(QsIoTimer*) {
    if (m_sock != -1) m_io_handle.wantEvents(true, false);
    return true;
}

bool IpcAcceptor::handleIo(QsIoHandle*) {
    // The accepted socket is non-blocking and close-on-exec like the listener.
    int c = accept4(m_sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
        // These errors mean no connection is waiting any more; the next event retries.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return true;
        m_error = uint32_t(errno);
        QSLOG(IPC_EVENT, kQSLogError, "accept failed with errno %d", int(m_error));
        // Out of descriptors and the like: the listener stays, reading pauses
        // a second so the pending connection cannot spin the loop.
        m_io_handle.wantEvents(false, false);
        m_pause.setTimer(1);
        return true;
    }
    // While a client is active, each new one is closed at once rather than queued.
    if (m_is_connected) {
        QSLOG(IPC_EVENT, kQSLogInfo, "ignoring new IPC request");
        close(c);
        return true;
    }
    // Before a byte is read: only a live socket shows its real owner (an
    // orphaned or TIME_WAIT one says root).
    IpcPeerSocket peer;
    bool known = IpcPeerSocketInfo(c, &peer);
    // Passes only when the peer's socket is found, is held by a live process, and belongs to root
    // or this process's uid.
    if (!known || !peer.live() || (peer.uid != 0 && peer.uid != getuid())) {
        if (known && !peer.live())
            QSLOG(IPC_EVENT, kQSLogError, "refusing an IPC client whose socket no process holds (state %d)",
                  int(peer.state));
        else
            QSLOG(IPC_EVENT, kQSLogError, "refusing an IPC client whose socket belongs to uid %d (error %d)",
                  int(peer.uid), known ? 0 : errno);
        close(c);
        return true;
    }
    IpcConnection* conn = new IpcConnection(c);
    // On failure the connection object is deleted and the acceptor stays free for another client.
    if (!conn->registerIo()) {
        delete conn;
        return true;
    }
    // Tied to this acceptor before the flag is set; only resetConn frees the slot again.
    conn->holdSlot(this);
    m_is_connected = true;
    return true;
}

// Until this is called, every new connection is refused.
void IpcAcceptor::resetConn() { m_is_connected = false; }
