#include "xplatform/qsipsec/QsIpc.h"

#include <string.h>

#include "xplatform/qsxp/QSByteReader.h"

namespace {
// Largest body whose frame length still fits in 32 bits.
const uint32_t kMaxBody = 0xFFFFFFFFu - kQsIpcHeaderLen;
}  // namespace

void QsIpcWriteHeader(unsigned char out[20], const QsIpcHeader& h) {
    QSByteWriter w(out, kQsIpcHeaderLen);
    w.be16(h.version);
    w.be16(h.flags);
    w.be32(h.cmd);
    w.raw32(h.src);
    w.raw32(h.dst);
    w.be32(h.len);
}

bool QsIpcReadHeader(const unsigned char* in, uint32_t len, QsIpcHeader& h) {
    QSByteReader r(in, len);
    r.be16(h.version);
    r.be16(h.flags);
    r.be32(h.cmd);
    r.raw32(h.src);
    r.raw32(h.dst);
    r.be32(h.len);
    return r.ok();
}

namespace {
bool sendFrame(QsIpcConnection* conn, uint32_t cmd, const IpsecPacket& body, uint32_t src, uint32_t dst) {
    if (body.size() > kMaxBody) return false;
    QsIpcHeader h = {0, 0, cmd, src, dst, uint32_t(body.size())};
    unsigned char hdr[kQsIpcHeaderLen];
    QsIpcWriteHeader(hdr, h);
    // The body is shared, not copied; the header goes in front of it.
    IpsecPacket frame(body);
    frame.prepend(hdr, sizeof(hdr));
    return conn->send(frame);
}
}  // namespace

QsIpcConnection::QsIpcConnection() : m_lastPort(0), m_portMap(nullptr) {}

QsIpcConnection::~QsIpcConnection() {
    m_closing = true;
    // Each pass takes whatever is bound now: a handleClose may end other exchanges.
    while (QSHashItem* item = m_portMap.getFirst()) {
        QsIpcExchange* ex = static_cast<QsIpcExchange*>(QSHash::getValue(item));
        if (!ex) {
            m_portMap.remove(QSHash::getIntKey(item));
            continue;
        }
        ex->terminate();
        ex->handleClose();
    }
}

uint32_t QsIpcConnection::bind(QsIpcExchange* ex) {
    if (m_closing || !ex) return 0;
    // Port 0 means "new exchange" on the wire, so it is never handed out.
    if (++m_lastPort == 0) ++m_lastPort;
    m_portMap.insertUniq(int(m_lastPort), ex);
    return m_lastPort;
}

void QsIpcConnection::unbind(uint32_t port) { m_portMap.remove(int(port)); }

QsIpcExchange* QsIpcConnection::lookup(uint32_t port) const {
    return static_cast<QsIpcExchange*>(m_portMap.get(int(port)));
}

bool QsIpcConnection::sendMessage(uint32_t cmd, const IpsecPacket& body, uint32_t dst) {
    return sendFrame(this, cmd, body, 0, dst);
}

uint32_t QsIpcConnection::dispatchMessage(const unsigned char* bytes, uint32_t len) {
    QsIpcHeader h;
    if (!bytes || !QsIpcReadHeader(bytes, len, h)) return 0;
    if (h.len > kMaxBody || len - kQsIpcHeaderLen < h.len) return 0;
    uint32_t consumed = kQsIpcHeaderLen + h.len;
    // A view: valid only during this call; receivers that keep it adopt a copy.
    IpsecPacket body(bytes + kQsIpcHeaderLen, h.len);
    if (h.dst != 0) {
        QsIpcExchange* ex = lookup(h.dst);
        if (ex) {
            ex->m_dst = h.src;
            ex->handleMessage(h.cmd, body);
        }
    } else {
        handleNewExchange(h.cmd, body, h.src);
    }
    // Nothing of this connection is used past the handler.
    return consumed;
}

QsIpcExchange::QsIpcExchange() : m_conn(nullptr), m_src(0), m_dst(0) {}

QsIpcExchange::~QsIpcExchange() { terminate(); }

bool QsIpcExchange::initiate(QsIpcConnection* conn) {
    return accept(conn, 0);
}

bool QsIpcExchange::accept(QsIpcConnection* conn, uint32_t dst) {
    terminate();
    if (!conn) return false;
    uint32_t port = conn->bind(this);
    if (!port) return false;
    m_conn = conn;
    m_src = port;
    m_dst = dst;
    return true;
}

bool QsIpcExchange::terminate() {
    if (m_conn) {
        // Only our own entry: the port may have been rebound to another exchange.
        if (m_conn->lookup(m_src) == this) m_conn->unbind(m_src);
    }
    m_conn = nullptr;
    m_src = 0;
    m_dst = 0;
    return true;
}

bool QsIpcExchange::sendMessage(uint32_t cmd, const IpsecPacket& body) {
    if (!m_conn) return false;
    return sendFrame(m_conn, cmd, body, m_src, m_dst);
}
