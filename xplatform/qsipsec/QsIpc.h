// Exchanges multiplexed on one stream: a 20-byte header, then a TLV body.
#pragma once

#include <stdint.h>

#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/TLVBuffer.h"

struct QsIpcHeader {
    uint16_t version;  // always 0; ignored on receipt
    uint16_t flags;    // always 0; ignored on receipt
    uint32_t cmd;      // big-endian on the wire
    uint32_t src;      // opaque port, sender's byte order
    uint32_t dst;      // opaque port, sender's byte order; 0 = new exchange
    uint32_t len;      // big-endian on the wire
};
static_assert(sizeof(QsIpcHeader) == 20, "QsIpcHeader is 20 bytes on the wire");

const uint32_t kQsIpcHeaderLen = 20;

// Encodes and decodes the header explicitly (no struct copies onto the wire).
void QsIpcWriteHeader(unsigned char out[20], const QsIpcHeader& h);
bool QsIpcReadHeader(const unsigned char* in, uint32_t len, QsIpcHeader& h);

class QsIpcExchange;

class QsIpcConnection {
public:
    QsIpcConnection();
    virtual ~QsIpcConnection();
    QsIpcConnection(const QsIpcConnection&) = delete;
    QsIpcConnection& operator=(const QsIpcConnection&) = delete;

    virtual void disconnect() {}
    // Transmits one complete frame.
    virtual bool send(const IpsecPacket& frame) = 0;
    virtual void handleNewExchange(uint32_t cmd, const IpsecPacket& body, uint32_t src) {}

    uint32_t bind(QsIpcExchange* ex);
    void unbind(uint32_t port);
    QsIpcExchange* lookup(uint32_t port) const;
    bool sendMessage(uint32_t cmd, const IpsecPacket& body, uint32_t dst);
    // Parses one frame at the start of bytes; answers what it consumed, 0 when incomplete.
    // The connection is not touched after the handler runs, so the handler may delete it
    // (and the caller must then stop using it).
    uint32_t dispatchMessage(const unsigned char* bytes, uint32_t len);

protected:
    uint32_t m_lastPort;
    QSHash m_portMap;

private:
    // Set while the destructor closes the bound exchanges; binding is refused then.
    bool m_closing = false;
};

class QsIpcExchange {
public:
    QsIpcExchange();
    virtual ~QsIpcExchange();
    QsIpcExchange(const QsIpcExchange&) = delete;
    QsIpcExchange& operator=(const QsIpcExchange&) = delete;

    virtual bool handleMessage(uint32_t cmd, const IpsecPacket& body) = 0;
    virtual void handleClose() {}

    bool initiate(QsIpcConnection* conn);
    bool accept(QsIpcConnection* conn, uint32_t dst);
    bool terminate();
    bool sendMessage(uint32_t cmd, const IpsecPacket& body);
    QsIpcConnection* getConnection() const { return m_conn; }
    uint32_t getSrc() const { return m_src; }
    uint32_t getDst() const { return m_dst; }

private:
    friend class QsIpcConnection;
    QsIpcConnection* m_conn;
    uint32_t m_src;
    uint32_t m_dst;
};
