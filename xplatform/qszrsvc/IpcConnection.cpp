/*
 * Carries framed control messages over a nonblocking loopback TCP socket and, on the service side,
 * turns OPEN and ATTACH requests into IpsecSession exchanges bound to the connection. Outgoing
 * frames are appended to m_out and written by flushOut as far as the socket allows. Incoming bytes
 * gather in m_buf and are cut into frames by dispatchMessage. Once its socket is closed, a
 * connection deletes itself: at once when outside handleIo, at the end of handleIo when inside it,
 * or later through the m_reaper notification. Every instance sits in a process-wide set that
 * closeAll empties, and the destructor gives back the acceptor's slot when this connection held
 * it.
 */
#include "xplatform/qszrsvc/IpcConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/TLVMessage.h"
#include "xplatform/qszrsvc/IpcAcceptor.h"
#include "xplatform/qszrsvc/IpcPeerCred.h"
#include "xplatform/qszrsvc/IpsecSession.h"
#include "xplatform/qszrsvc/ZrControl.h"

#define IPC_EVENT "IpcConn"

namespace {
// Both callers pass a session handle. ATTACH_REPLY writes it with addInt32, while OPEN_REPLY
// copies its four bytes as they lie in memory, so the same handle can reach the peer in different
// byte orders.
bool sendStatusAndHandle(QsIpcExchange* ex, uint32_t cmd, uint32_t handleBytes, bool bigEndian) {
    TLVMessage msg;
    msg.addGroup(ZR_ATTR_GROUP_CONTROL_REQ_STATUS);
    msg.addInt32(ZR_ATTR_CONTROL_REQ_STATUS, ZR_SUCCESS);
    msg.addGroup(ZR_ATTR_GROUP_CONTROL_HANDLE);
    if (bigEndian) {
        msg.addInt32(ZR_ATTR_CONTROL_HANDLE, handleBytes);
    } else {
        // OPEN_REPLY: the handle's bytes in this machine's order (peers rely on it).
        msg.addValue(ZR_ATTR_CONTROL_HANDLE, 4, &handleBytes);
    }
    return ex->sendMessage(cmd, msg.getPacket());
}
// Every live connection, so that a process that ends can close them all.
std::set<IpcConnection*>& liveConnections() {
    // A function-local static is built on first use, so the set exists before any connection is
    // constructed.
    static std::set<IpcConnection*> live;
    return live;
}
}  // namespace

void IpcConnection::closeAll() {
    while (!liveConnections().empty()) delete *liveConnections().begin();
}

IpcConnection::IpcConnection()
    : m_sock(-1),
      m_conn_state(IPC_INIT),
      m_io_handle(this),
      m_handlingIo(false),
      m_is_registered(false),
      m_error(0),
      m_slotOwner(nullptr),
      m_checkPeer(false),
      m_reaper(this) {
    liveConnections().insert(this);
}

// With -1 the connection starts in IPC_INIT, and any other descriptor is taken as already
// connected; registerIo must still be called before events arrive.
IpcConnection::IpcConnection(int sock)
    : m_sock(sock),
      m_conn_state(sock == -1 ? IPC_INIT : IPC_CONNECTED),
      m_io_handle(this),
      m_handlingIo(false),
      m_is_registered(false),
      m_error(0),
      m_slotOwner(nullptr),
      m_checkPeer(false),
      m_reaper(this) {
    liveConnections().insert(this);
}

IpcConnection::~IpcConnection() {
    // Erased first, so closeAll never meets a connection that is halfway through destruction.
    liveConnections().erase(this);
    closeSocket();
    // Only the connection that took the acceptor's slot gives it back.
    if (m_slotOwner && m_slotOwner == g_ipc_acceptor) g_ipc_acceptor->resetConn();
    m_buf.clear();
    // The base then ends every exchange still bound (sessions disconnect).
}

// After this the state is IPC_INIT and m_sock is -1, which every other method reads as "closed".
// The handle is unregistered before the descriptor is closed.
void IpcConnection::closeSocket() {
    // A last reply (CLOSE_REPLY, DISCONNECT_REPLY) may still wait: what the
    // socket takes now goes out, the rest is dropped with the connection.
    if (m_sock != -1 && m_out.size() > 0) flushOut();
    m_out.clear();
    if (m_is_registered) {
        m_io_handle.unregister();
        m_is_registered = false;
    }
    if (m_sock != -1) {
        close(m_sock);
        m_sock = -1;
        QSLOG(IPC_EVENT, kQSLogDebug, "unregistering the IPC connection (0x%08X) IO handler",
              unsigned(uintptr_t(this)));
    }
    m_conn_state = IPC_INIT;
}

int IpcConnection::connect(uint16_t port, bool requireRootPeer) {
    // Only a fresh or closed connection may connect; any other state returns -1 without touching
    // the socket.
    if (m_conn_state != IPC_INIT) return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        m_error = errno;
        QSLOG(IPC_EVENT, kQSLogError, "create socket failed with error %d", m_error);
        return -1;
    }
    m_conn_state = IPC_CONNECTING;
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r;
    // The socket is still blocking here, so connect returns only when the handshake ends; EINTR
    // restarts it.
    do {
        r = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        m_error = errno;
        QSLOG(IPC_EVENT, kQSLogError, "connect failed with error %d", m_error);
        close(s);
        return -1;
    }
    if (requireRootPeer) {
        // A socket the listener has not accepted yet may not show its owner
        // (peerIsRoot asks again once the listener has answered); any owner
        // other than root already rules the listener out.
        IpcPeerSocket peer;
        if (!IpcPeerSocketInfo(s, &peer) || peer.uid != 0) {
            // peer.uid is still uid_t(-1) only when IpcPeerSocketInfo failed, and errno then holds
            // its reason; any other uid is a non-root owner and yields EACCES.
            m_error = peer.uid == uid_t(-1) ? errno : EACCES;
            QSLOG(IPC_EVENT, kQSLogError, "the service's port %u is not root's (owner %d, error %d)", unsigned(port),
                  int(peer.uid), m_error);
            close(s);
            return -1;
        }
        // This makes peerIsRoot repeat the check later, this time also requiring a live socket.
        m_checkPeer = true;
    }
    // Nonblocking mode is set only after the blocking connect and the owner check, and a failure
    // here discards the connected socket.
    int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) {
        m_error = errno;
        close(s);
        return -1;
    }
    m_sock = s;
    m_conn_state = IPC_CONNECTED;
    return s;
}

bool IpcConnection::registerIo() {
    if (m_sock == -1) return false;
    QSLOG(IPC_EVENT, kQSLogDebug, "registering the IPC connection (0x%08X) IO handler", unsigned(uintptr_t(this)));
    m_io_handle.setHandler(this);
    if (!m_io_handle.registerFd(m_sock)) return false;
    m_is_registered = true;
    // Write readiness is requested only while m_out holds bytes, so an idle connection wakes only
    // for reads.
    m_io_handle.wantEvents(true, m_out.size() > 0);
    return true;
}

bool IpcConnection::peerIsRoot() {
    if (!m_checkPeer) return true;
    uid_t owner = uid_t(-1);
    // Unlike the check in connect, IpcPeerSocketOwner also fails (ENOTCONN) when no process holds
    // the peer socket. A uid other than 0 gives EACCES.
    if (m_sock != -1 && IpcPeerSocketOwner(m_sock, &owner) && owner == 0) return true;
    m_error = owner == uid_t(-1) ? errno : EACCES;
    QSLOG(IPC_EVENT, kQSLogError, "the service's socket is not root's (owner %d, error %d)", int(owner), m_error);
    return false;
}

void IpcConnection::closeAfterFailedSend() {
    // A frame cut in the middle leaves the stream unusable: close, and
    // delete from the loop rather than under the caller's feet.
    m_out.clear();
    closeSocket();
    // Inside handleIo the closed socket makes handleIo delete the connection at its end, so the
    // reaper is needed only outside it.
    if (!m_handlingIo) m_reaper.notify();
}

// Writes what waits until the socket takes no more; false on a socket error.
bool IpcConnection::flushOut() {
    size_t off = 0;
    bool ok = true;
    // For example, with 100 bytes queued, a send that takes 60 and then returns EAGAIN leaves off
    // at 60. The ltrim keeps the last 40 bytes, and write interest stays on.
    while (off < m_out.size()) {
        ssize_t n = ::send(m_sock, m_out.data() + off, m_out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A send that returns 0 is treated as EPIPE. EAGAIN and EWOULDBLOCK only stop the
            // loop, and the rest waits for the next writable event.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                m_error = n < 0 ? errno : EPIPE;
                ok = false;
            }
            break;
        }
    }
    if (off > 0) m_out.ltrim(off);
    if (m_is_registered) m_io_handle.wantEvents(true, m_out.size() > 0);
    return ok;
}

bool IpcConnection::send(const IpsecPacket& pkt) {
    if (m_conn_state != IPC_CONNECTED || m_sock == -1) {
        QSLOG(IPC_EVENT, kQSLogError, "IPC channel not connected!");
        return false;
    }
    // Frames stay in order: behind bytes that wait, a frame waits too.
    if (m_out.size() > kMaxBuffered) {
        QSLOG(IPC_EVENT, kQSLogError, "IPC send queue exceeded %zu", m_out.size());
        closeAfterFailedSend();
        return false;
    }
    m_out.append(pkt);
    if (!flushOut()) {
        QSLOG(IPC_EVENT, kQSLogError, "send failed with errno %d (%zu of %zu bytes unsent)", m_error, m_out.size(),
              pkt.size());
        closeAfterFailedSend();
        return false;
    }
    return true;
}

bool IpcConnection::handleNotification(QsIoNotification*) {
    // A notification that arrives while the socket is open, or during handleIo, is ignored.
    if (m_sock == -1 && !m_handlingIo) delete this;
    return true;
}

void IpcConnection::disconnect() {
    closeSocket();
    // When called from a handler running under handleIo, deletion is left to the end of handleIo.
    if (!m_handlingIo) delete this;
}

bool IpcConnection::handleIo(QsIoHandle* h) {
    QS_ASSERT(h == &m_io_handle);
    // The first event on a connection still marked connecting completes it and switches to
    // read-only interest. This path returns before m_handlingIo is set.
    if (m_conn_state == IPC_CONNECTING) {
        m_conn_state = IPC_CONNECTED;
        m_io_handle.wantEvents(true, false);
        return true;
    }
    m_handlingIo = true;
    // The socket was closed outside handleIo while the reaper had not yet run.
    if (m_sock == -1) {
        delete this;
        return false;
    }
    // Queued output is flushed first. A failure closes the socket, and the recv below is then
    // skipped, since n becomes 0.
    if (m_out.size() > 0 && !flushOut()) {
        QSLOG(IPC_EVENT, kQSLogError, "send failed with errno %d (%zu bytes unsent)", m_error, m_out.size());
        closeAfterFailedSend();
    }
    unsigned char chunk[kReadSize];
    // Each event reads at most one chunk of kReadSize (0x4000) bytes.
    ssize_t n = m_sock == -1 ? 0 : recv(m_sock, chunk, sizeof(chunk), 0);
    // Zero bytes means the peer closed its end.
    if (n == 0) {
        closeSocket();
    } else if (n < 0) {
        // EINTR and EAGAIN leave the connection open for the next event.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            m_error = errno;
            QSLOG(IPC_EVENT, kQSLogError, "recv failed with errno %d", m_error);
            closeSocket();
        }
    } else {
        m_buf.append(chunk, size_t(n));
        size_t off = 0;
        // dispatchMessage returns 0 for an incomplete frame. With 30 bytes buffered and a first
        // frame of 20, off becomes 20; the 10 left over break the loop and stay in m_buf after the
        // ltrim.
        while (m_sock != -1 && off < m_buf.size()) {
            // In place: handlers never touch m_buf, and a disconnect during one stops the loop.
            uint32_t used = dispatchMessage(m_buf.data() + off, uint32_t(m_buf.size() - off));
            if (used == 0) break;
            off += used;
        }
        if (off > 0) m_buf.ltrim(off);
        // The bound is checked only after dispatch, so it limits the bytes of frames that are
        // still incomplete.
        if (m_sock != -1 && m_buf.size() > kMaxBuffered) {
            QSLOG(IPC_EVENT, kQSLogError, "IPC buf size exceeded %d", int(m_buf.size()));
            closeSocket();
        }
    }
    m_handlingIo = false;
    // Every close made during this call, whether by the peer, by an error or by a handler, ends
    // here in deletion.
    if (m_sock == -1) {
        delete this;
        return false;
    }
    return true;
}

// Called for a request that has no exchange bound to it yet; from is passed unchanged to accept
// and sendMessage.
void IpcConnection::handleNewExchange(uint32_t cmd, const IpsecPacket& pkt, uint32_t from) {
    QSLOG(IPC_EVENT, kQSLogPara, "received %d msg from UI", int(cmd));
    if (cmd == ZR_MSG_OPCODE_CONTROL_OPEN_REQ) {
        QSLOG(IPC_EVENT, kQSLogInfo, "client opening connection to service");
        // The new session is bound first, so that an old session ending on
        // this same connection does not close it under the new one.
        IpsecSession* s = new IpsecSession();
        bool bound = s->accept(this, from);
        // disconnectOthers ends every session except s, whichever connection it is on.
        IpsecSession::disconnectOthers(s);
        if (!bound || !sendStatusAndHandle(s, ZR_MSG_OPCODE_CONTROL_OPEN_REPLY, s->handle(), false))
            QSLOG(IPC_EVENT, kQSLogError, "sendMesage failed");
        return;
    }
    if (cmd == ZR_MSG_OPCODE_CONTROL_ATTACH_REQ) {
        QSLOG(IPC_EVENT, kQSLogInfo, "client attaching to service");
        TLVMessage msg;
        if (!msg.setPacket(pkt)) {
            QSLOG(IPC_EVENT, kQSLogError, "invalid request");
            // A malformed ATTACH drops the whole connection, whereas an ATTACH that has no handle
            // only gets a log entry and no reply.
            closeSocket();
            if (!m_handlingIo) m_reaper.notify();
            return;
        }
        const TLVAttr* a = msg.firstValue(ZR_ATTR_GROUP_CONTROL_HANDLE, ZR_ATTR_CONTROL_HANDLE);
        // The handle must be exactly four bytes long.
        if (!a || TLVMessage::getLength(a) != 4) {
            QSLOG(IPC_EVENT, kQSLogError, "get firstValue failed, no control handle!");
            return;
        }
        uint32_t handle = TLVMessage::getInt32(a);
        // Handle 0 never finds a session, because getSession rejects it.
        IpsecSession* s = IpsecSession::getSession(handle);
        if (!s) {
            QSLOG(IPC_EVENT, kQSLogError, "attaching with invalid handle, session not found");
            TLVMessage reply;
            reply.addGroup(ZR_ATTR_GROUP_CONTROL_REQ_STATUS);
            reply.addInt32(ZR_ATTR_CONTROL_REQ_STATUS, ZR_INVALID_HANDLE);
            if (!sendMessage(ZR_MSG_OPCODE_CONTROL_ATTACH_REPLY, reply.getPacket(), from))
                QSLOG(IPC_EVENT, kQSLogError, "sendMesage failed");
            return;
        }
        // The found session is rebound to this connection, and the reply repeats the handle that
        // was asked for.
        if (!s->accept(this, from) || !sendStatusAndHandle(s, ZR_MSG_OPCODE_CONTROL_ATTACH_REPLY, handle, true))
            QSLOG(IPC_EVENT, kQSLogError, "sendMesage failed");
        return;
    }
    QSLOG(IPC_EVENT, kQSLogError, "Invalid msg: %d", int(cmd));
}
