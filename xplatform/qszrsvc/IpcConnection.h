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
    // Sends the whole frame (a short write is completed); false when it could
    // not be, and the connection is then closed.
    bool send(const IpsecPacket& pkt) override;
    void handleNewExchange(uint32_t cmd, const IpsecPacket& pkt, uint32_t from) override;
    bool handleIo(QsIoHandle* h) override;
    bool handleNotification(QsIoNotification* n) override;
    const char* getName() override { return "IpcConnection"; }

    // Blocking connect to 127.0.0.1:port. With requireRootPeer, a listener
    // whose socket root does not own is refused. The socket, or -1.
    int connect(uint16_t port, bool requireRootPeer = true);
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

    enum { kReadSize = 0x4000, kMaxBuffered = 0x40000 };
    // How long a send waits for room before the peer counts as gone.
    static int s_sendTimeoutMs;

private:
    void closeSocket();

    int m_sock;
    IpcConnState m_conn_state;
    QsIoHandle m_io_handle;
    TLVBuffer m_buf;
    bool m_handlingIo;
    bool m_is_registered;
    int m_error;
    IpcAcceptor* m_slotOwner;
    QsIoNotification m_reaper;  // deletes a connection closed by a failed send
};
