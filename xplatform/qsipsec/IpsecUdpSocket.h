// The shared UDP socket that carries ESP to and from the gateway, with a raw
// IPv4 path for packets whose outer header must carry a TOS value.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>
#include <stdint.h>

#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qsxp/TLVBuffer.h"

typedef int qs_socket_t;

class IpsecUdpSocket;
class RawSocket;

// Read callback of a socket (handleSocketIo by default).
typedef bool (*IpsecUdpSocketCallback)(IpsecUdpSocket* sock);
// Where received datagrams go (the ESP engine's dispatcher). The packet may be
// changed or kept (copy-on-write) by the receiver.
typedef void (*IpsecUdpDispatcher)(IpsecPacket& pkt, const sockaddr_in& from, IpsecUdpSocket* sock);

// Sockets by local address, keyed "%s:%d" (dotted address, port in host order).
extern QSHash g_sockets;

class IpsecUdpSocket : public QsIoHandler {
public:
    enum {
        kMaxDatagram = 65535,    // receive buffers hold any UDP datagram whole
        kMaxReadsPerEvent = 10,
        kBatch = 16,             // datagrams per recvmmsg or sendmmsg
        kTxSlot = 2048           // queued datagrams up to this size
    };

    // The socket for a local address: an existing one gains a reference, else
    // a new one is opened and registered with the event loop. Null on failure.
    static IpsecUdpSocket* create(const sockaddr_in& local);
    // Drops one reference; the last one closes and deletes the socket.
    void close();

    // Sends one datagram, after whatever is queued. tos 0: the UDP socket; otherwise the raw path with
    // the bound address as source (falling back to the UDP socket, without the
    // TOS, for a packet the raw path cannot carry). Would-block, EINTR and
    // ENOBUFS count as sent (the packet is lost, the path is fine).
    bool sendto(const IpsecPacket& pkt, const sockaddr_in& dst, uint8_t tos);
    bool sendto(const unsigned char* data, size_t len, const sockaddr_in& dst, uint8_t tos);
    // As sendto without a TOS, but queued: the queue leaves in one sendmmsg
    // when it is full or at the end of the event loop's pass (a datagram
    // above kTxSlot goes at once, after the queue).
    bool queueTo(const unsigned char* data, size_t len, const sockaddr_in& dst);
    // Sends what is queued.
    void flush();
    int queued() const { return m_txCount; }
    // Receives one datagram into pkt (sized to it). False with errno: EAGAIN
    // when nothing is queued, EMSGSIZE for a datagram that did not fit (consumed
    // and dropped), anything else for a socket error.
    bool recvfrom(IpsecPacket& pkt, sockaddr_in& from);

    void setCallback(IpsecUdpSocketCallback cb);
    // Process-wide: where handleSocketIo delivers datagrams.
    static void setDispatcher(IpsecUdpDispatcher d);
    // Reads up to kMaxReadsPerEvent batches of datagrams and dispatches each.
    static bool handleSocketIo(IpsecUdpSocket* sock);

    qs_socket_t sock() const { return m_sock; }
    // The address actually bound (the system's port when 0 was asked for).
    const sockaddr_in& addr() const { return m_rawAddr; }
    int refs() const { return m_refs; }

    bool handleIo(QsIoHandle* handle) override;
    bool handleNotification(QsIoNotification* note) override;
    const char* getName() override { return "IpsecUdpSocket"; }

private:
    IpsecUdpSocket();
    ~IpsecUdpSocket() override;
    bool open(const sockaddr_in& local);
    static void makeKey(const sockaddr_in& a, char* out, size_t size);

    qs_socket_t m_sock;
    QsIoHandle m_ioHandle;
    sockaddr_in m_addr;     // asked for; also the table key
    sockaddr_in m_rawAddr;  // bound
    int m_refs;
    RawSocket* rawSocket;
    IpsecUdpSocketCallback m_cb;
    // Receive slots, reused while nobody keeps them; sized at open so that
    // no datagram allocates.
    IpsecPacket m_rxSlots[kBatch];
    bool m_tosFallbackLogged;
    unsigned char* m_txBuf;  // kBatch slots of kTxSlot bytes
    size_t m_txLen[kBatch];
    sockaddr_in m_txDst[kBatch];
    int m_txCount;
    QsIoNotification m_txNote;
};
