// Raw IPv4 sending with a hand-built IP and UDP header (for a chosen TOS).
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

// UDP header written by the raw path.
struct qsipsec_udp_hdr_t {
    uint16_t source;  // network order
    uint16_t dest;    // network order
    uint16_t len;     // big-endian: 8 + payload
    uint16_t check;   // 0: no checksum
};

// IPv4 header written by the raw path.
struct qsipsec_ip_hdr_t {
    uint8_t verHdrLen;  // 0x45
    uint8_t qos;        // TOS
    uint16_t len;       // big-endian: 20 + UDP length
    uint16_t id;        // 0
    uint16_t frag;      // 0
    uint8_t ttl;        // 128
    uint8_t proto;      // 17
    uint16_t crc;       // 0: left to the kernel
    uint32_t src;       // network order
    uint32_t dst;       // network order
};
static_assert(sizeof(qsipsec_udp_hdr_t) == 8, "UDP header is 8 bytes");
static_assert(sizeof(qsipsec_ip_hdr_t) == 20, "IPv4 header is 20 bytes");

class RawSocket {
public:
    enum { kMaxPayload = 65535 - 20 - 8 };

    virtual ~RawSocket() {}
    // A descriptor for the TOS value, or -1.
    virtual int getSocket(uint8_t tos) = 0;

    static RawSocket* create();
    // A raw descriptor with IP_HDRINCL, non-blocking; -1 on failure.
    static int CreateRawSocket();
    // Writes the 28 header bytes for a payload into out.
    static void buildHeaders(unsigned char out[28], size_t payloadLen, const sockaddr_in& src,
                             const sockaddr_in& dst, uint8_t tos);

    // Sends payload as one UDP datagram from src to dst with the TOS. False
    // with errno EMSGSIZE when the packet cannot take this path (larger than
    // an IP packet or than the route's MTU: raw packets are not fragmented).
    bool sendEspPayload(const unsigned char* payload, size_t len, const sockaddr_in& src,
                        const sockaddr_in& dst, uint8_t tos);
};

// One raw descriptor for every TOS value (the value goes in each header).
class RawSocketWithIpHdrTos : public RawSocket {
public:
    RawSocketWithIpHdrTos() : fd(-1) {}
    ~RawSocketWithIpHdrTos() override;
    int getSocket(uint8_t tos) override;

    int fd;
};

// One descriptor per TOS value with IP_TOS set (not used by the UDP socket).
class RawSocketWithSockOpt : public RawSocket {
public:
    RawSocketWithSockOpt();
    ~RawSocketWithSockOpt() override;
    int getSocket(uint8_t tos) override;

    int fds[255];
};
