// LIBS: qsipsec qsxp
// Received bytes through a connection's dispatch loop, with two bound exchanges and
// exchanges created on demand that reply, adopt bodies and delete themselves.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <vector>

#include "xplatform/qsipsec/QsIpc.h"
#include "xplatform/qsxp/TLVMessage.h"

namespace {

const size_t kMaxBuffered = 1 << 16;

class FuzzExchange;
std::set<FuzzExchange*> g_heapExchanges;

class FuzzExchange : public QsIpcExchange {
public:
    explicit FuzzExchange(bool heap) : m_heap(heap) {
        if (heap) g_heapExchanges.insert(this);
    }
    ~FuzzExchange() override {
        if (m_heap) g_heapExchanges.erase(this);
    }
    bool handleMessage(uint32_t cmd, const IpsecPacket& body) override {
        TLVMessage m;
        if (m.setPacket(body)) {
            for (const TLVGroup* g = m.firstGroup(); g; g = m.nextGroup(g))
                for (const TLVAttr* a = m.firstValue(g, 0); a; a = m.nextValue(g, a, 0)) TLVMessage::getString(a);
            m_kept = m;
        }
        sendMessage(cmd + 1, body);
        if ((cmd & 3) == 1) terminate();
        if ((cmd & 3) == 2 && m_heap) delete this;
        return true;
    }

private:
    bool m_heap;
    TLVMessage m_kept;
};

class FuzzConnection : public QsIpcConnection {
public:
    bool send(const IpsecPacket& frame) override {
        if (frame.size() < kQsIpcHeaderLen) abort();
        return true;
    }
    void handleNewExchange(uint32_t cmd, const IpsecPacket& body, uint32_t src) override {
        if (m_created >= 8 || (cmd & 4)) return;
        ++m_created;
        FuzzExchange* ex = new FuzzExchange(true);
        ex->accept(this, src);
        ex->handleMessage(cmd, body);
    }

private:
    int m_created = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte sets the read size, so frames arrive split and joined in many ways.
    size_t chunk = size_t(data[0] % 64) + 1;
    data++;
    size--;
    {
        FuzzConnection conn;
        FuzzExchange a(false), b(false);
        a.initiate(&conn);
        b.accept(&conn, 0x01020304);
        std::vector<unsigned char> buf;
        for (size_t off = 0; off < size; off += chunk) {
            size_t n = size - off < chunk ? size - off : chunk;
            buf.insert(buf.end(), data + off, data + off + n);
            size_t used = 0;
            while (uint32_t c = conn.dispatchMessage(buf.data() + used, uint32_t(buf.size() - used))) used += c;
            buf.erase(buf.begin(), buf.begin() + long(used));
            if (buf.size() > kMaxBuffered) break;  // the transport's limit
        }
        // Half of the exchanges go before the connection, the rest after it closed them.
        std::vector<FuzzExchange*> left(g_heapExchanges.begin(), g_heapExchanges.end());
        for (size_t i = 0; i < left.size(); i += 2) delete left[i];
    }
    std::vector<FuzzExchange*> rest(g_heapExchanges.begin(), g_heapExchanges.end());
    for (FuzzExchange* ex : rest) delete ex;
    return 0;
}
