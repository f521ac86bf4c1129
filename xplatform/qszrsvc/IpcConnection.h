// The control protocol's stream transport: frames of the exchange framing
// on a loopback TCP socket, used by the service's accepted connection and by
// clients. The accepted connection also answers OPEN and ATTACH.
#pragma once

#include <stdint.h>

#include "xplatform/qsipsec/QsIpc.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qsxp/TLVBuffer.h"

enum IpcConnState { IPC_INIT = 0, IPC_ACCEPTING = 1, IPC_CONNECTING = 2, IPC_CONNECTED = 3 };

class IpcAcceptor;

class IpcConnection : public QsIpcConnection, public QsIoHandler {
public:
    IpcConnection();
    // An accepted (or paired) socket, connected from the start.
    explicit IpcConnection(int sock);
    ~IpcConnection() override;

    void disconnect() override;
    // Sends the frame without waiting: what the socket does not take now is
    // queued and written when it is writable. False when the connection is
    // not connected, or when the queue is past its bound or the socket
    // failed; the connection is then closed.
    bool send(const IpsecPacket& pkt) override;
    void handleNewExchange(uint32_t cmd, const IpsecPacket& pkt, uint32_t from) override;
    bool handleIo(QsIoHandle* h) override;
    bool handleNotification(QsIoNotification* n) override;
    const char* getName() override { return "IpcConnection"; }

    // Blocking connect to 127.0.0.1:port. With requireRootPeer, a listener
    // whose socket root does not own is refused. The socket, or -1.
    int connect(uint16_t port, bool requireRootPeer = true);
    // For a connection made with requireRootPeer: the socket at the other end
    // is held by a process and root owns it. Asked again after the listener
    // has answered, since a socket not yet accepted may not show its owner.
    // True for connections that need no check.
    bool peerIsRoot();
    bool registerIo();
    bool isConnected() const { return m_conn_state == IPC_CONNECTED; }
    int getError() const { return m_error; }
    int getSocket() const { return m_sock; }
    // Exchanges bound to this connection now.
    int boundExchanges() const { return m_portMap.count(); }
    // This connection holds the acceptor's one client slot.
    void holdSlot(IpcAcceptor* acceptor) { m_slotOwner = acceptor; }

    // Deletes every connection still open (a process that ends).
    static void closeAll();

    // kMaxBuffered also bounds the bytes waiting to be sent: a peer that
    // stops reading loses its connection, not the loop's time.
    enum { kReadSize = 0x4000, kMaxBuffered = 0x40000 };

private:
    void closeSocket();
    bool flushOut();
    void closeAfterFailedSend();

    int m_sock;
    IpcConnState m_conn_state;
    QsIoHandle m_io_handle;
    TLVBuffer m_buf;
    TLVBuffer m_out;  // framed bytes the socket has not taken yet
    bool m_handlingIo;
    bool m_is_registered;
    int m_error;
    IpcAcceptor* m_slotOwner;
    bool m_checkPeer;  // connected with requireRootPeer
    QsIoNotification m_reaper;  // deletes a connection closed by a failed send
};
