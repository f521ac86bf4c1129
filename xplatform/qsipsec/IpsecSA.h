// Security associations: the base class and the process-wide table of inbound SPIs.
#pragma once

#include <stdint.h>

#include "xplatform/qsxp/QSHash.h"

class IpsecEngine;

// The first 8 bytes of every ESP packet (layout only; the SPI is the
// receiver's 4 announced bytes, the sequence number big-endian).
struct qsipsec_esp_hdr_t {
    uint32_t spi;
    uint32_t seq;
};

// Inbound SPIs: the SA registered under each, or a reservation marker.
extern QSHash g_inSaMap;

class IpsecSA {
public:
    // spi: a 32-bit number whose memory bytes are the wire bytes.
    IpsecSA(uint32_t spi, IpsecEngine* tunnel) : m_spi(spi), m_tunnel(tunnel) {}
    virtual ~IpsecSA() {}
    IpsecSA(const IpsecSA&) = delete;
    IpsecSA& operator=(const IpsecSA&) = delete;

    uint32_t spi() const { return m_spi; }
    IpsecEngine* tunnel() const { return m_tunnel; }

    // Reserves a fresh inbound SPI (never 0); 0 when none could be found or the
    // random source failed.
    static uint32_t allocateSpi();
    // Reserves a chosen SPI; false when it is 0 or already in the table.
    static bool reserveSpi(uint32_t spi);
    // Frees a reservation that has no SA.
    static void deallocateSpi(uint32_t spi);
    // Replaces the reservation of sa's SPI by sa.
    static void installSA(IpsecSA* sa);
    static void uninstallSA(IpsecSA* sa);
    // The installed SA for an SPI, or null (missing or only reserved).
    static IpsecSA* lookupSA(uint32_t spi);
    // The SPI in the first 4 bytes of a datagram.
    static uint32_t wireSpi(const unsigned char* pkt);

protected:
    uint32_t m_spi;
    IpsecEngine* m_tunnel;
};
