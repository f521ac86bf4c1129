// The control port's listener on the loopback address: one client
// connection at a time, and only from sockets that root or the service's
// real user own.
#pragma once

#include <stdint.h>

#include "xplatform/qsxp/QsIoDispatcher.h"

class IpcAcceptor : public QsIoHandler {
public:
    explicit IpcAcceptor(uint16_t port);
    ~IpcAcceptor() override;
    IpcAcceptor(const IpcAcceptor&) = delete;
    IpcAcceptor& operator=(const IpcAcceptor&) = delete;

    bool init();
    bool handleIo(QsIoHandle* h) override;
    bool handleTimer(QsIoTimer* t) override;
    const char* getName() override { return "IpcAcceptor"; }
    void resetConn();

    // The port actually bound (the given one, or the kernel's choice for 0).
    uint16_t boundPort() const { return m_port; }
    int getError() const { return int(m_error); }
    bool isConnected() const { return m_is_connected; }

private:
    int m_sock;
    uint16_t m_port;
    uint32_t m_error;
    bool m_is_connected;
    QsIoHandle m_io_handle;
    QsIoTimer m_pause;  // re-arms reading after an accept error
};

extern IpcAcceptor* g_ipc_acceptor;
