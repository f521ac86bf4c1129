/*
 * Keeps the process-wide table of inbound SPIs, mapping each SPI to an installed SA or to a
 * reservation marker. An SPI is first reserved, randomly or by choice. Later installSA replaces
 * the reservation with its SA, or deallocateSpi frees it. Lookups treat reserved entries as
 * absent.
 */
#include "xplatform/qsipsec/IpsecSA.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include "xplatform/qsipsec/CryptoRandom.h"
#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

QSHash g_inSaMap;

namespace {
// Value of an SPI that is reserved but has no SA yet.
void* const kReserved = reinterpret_cast<void*>(~uintptr_t(0));

// SPIs shown as the big-endian number of their wire bytes.
unsigned shown(uint32_t spi) { return ntohl(spi); }
}  // namespace

uint32_t IpsecSA::wireSpi(const unsigned char* pkt) {
    uint32_t spi;
    memcpy(&spi, pkt, 4);
    return spi;
}

uint32_t IpsecSA::allocateSpi() {
    uint32_t spi;
    if (!g_cryptoRandom.getBytes(&spi, sizeof(spi))) {
        QSLOG("ipsec", kQSLogError, "allocateSpi: no random bytes");
        return 0;
    }
    // 0 is the failure answer, never an SPI.
    if (spi == 0) spi = 1;
    // Probes upward from the random start. At 0xFFFFFFFF it gives up with 0 rather than wrapping
    // to 0.
    while (g_inSaMap.getItem(int(spi))) {
        QSLOG("ipsec", kQSLogPara, "allocateSpi - 0x%08X is in use", shown(spi));
        if (spi == 0xFFFFFFFFu) return 0;
        ++spi;
    }
    g_inSaMap.insert(int(spi), kReserved);
    QSLOG("ipsec", kQSLogPara, "allocateSpi => 0x%08X", shown(spi));
    return spi;
}

bool IpsecSA::reserveSpi(uint32_t spi) {
    if (spi == 0 || g_inSaMap.getItem(int(spi))) return false;
    g_inSaMap.insert(int(spi), kReserved);
    return true;
}

void IpsecSA::deallocateSpi(uint32_t spi) {
    QSLOG("ipsec", kQSLogPara, "deallocateSpi 0x%08X", shown(spi));
    QSHashItem* item = g_inSaMap.getItem(int(spi));
    // Only a bare reservation may be freed this way.
    QS_ASSERT(item && QSHash::getValue(item) == kReserved);
    g_inSaMap.remove(int(spi));
}

void IpsecSA::installSA(IpsecSA* sa) {
    QSLOG("ipsec", kQSLogPara, "installSA 0x%08X", shown(sa->spi()));
    QSHashItem* item = g_inSaMap.getItem(int(sa->spi()));
    QS_ASSERT(item && QSHash::getValue(item) == kReserved);
    QSHash::updateValue(item, sa);
}

void IpsecSA::uninstallSA(IpsecSA* sa) {
    QSLOG("ipsec", kQSLogPara, "uninstallSA 0x%08X", shown(sa->spi()));
    g_inSaMap.remove(int(sa->spi()));
}

IpsecSA* IpsecSA::lookupSA(uint32_t spi) {
    void* v = g_inSaMap.get(int(spi));
    // A missing key and the marker both mean not installed.
    if (!v || v == kReserved) {
        if (QSLogWouldWrite(kQSLogPara)) QSLOG("ipsec", kQSLogPara, "SA 0x%08X is not installed yet", shown(spi));
        return nullptr;
    }
    return static_cast<IpsecSA*>(v);
}
