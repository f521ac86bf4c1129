#include "xplatform/qsipsec/ComprAlg.h"

#include <stdint.h>
#include <string.h>

#include <lzo/lzo1x.h>
#include <zlib.h>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

size_t nullCopy(unsigned char* dst, size_t room, const unsigned char* src, size_t len) {
    if (room < len) return 0;
    memmove(dst, src, len);
    return len;
}

// Largest input the LZO path takes: an IP packet.
const size_t kLzoMaxInput = 65535;

bool lzoReady() {
    static const bool ok = lzo_init() == LZO_E_OK;
    return ok;
}

size_t lzoCompress(unsigned char* dst, size_t room, const unsigned char* src, size_t len) {
    // Compression runs on the event-loop thread; thread_local keeps tests on
    // other threads safe too.
    static thread_local unsigned char wrkmem[LZO1X_1_MEM_COMPRESS];
    static thread_local unsigned char scratch[kLzoMaxInput + kLzoMaxInput / 16 + 64 + 3];
    if (!lzoReady() || len > kLzoMaxInput) return 0;
    // LZO writes without a limit: go through scratch unless the room holds the worst case.
    bool direct = room >= ComprAlg::lzoWorstCase(len);
    unsigned char* out = direct ? dst : scratch;
    lzo_uint outLen = 0;
    if (lzo1x_1_compress(src, lzo_uint(len), out, &outLen, wrkmem) != LZO_E_OK) return 0;
    if (outLen > room) return 0;
    if (!direct) memcpy(dst, scratch, outLen);
    return outLen;
}

size_t lzoDecompress(unsigned char* dst, size_t room, const unsigned char* src, size_t len) {
    if (!lzoReady()) return 0;
    lzo_uint outLen = lzo_uint(room);
    if (lzo1x_decompress_safe(src, lzo_uint(len), dst, &outLen, nullptr) != LZO_E_OK) return 0;
    return outLen;
}

// zlib streams are set up once per thread and reset per packet: compress2
// and uncompress would allocate and free their state (about 256 KiB for
// deflate) on every packet. The output is the same zlib format.
struct ZStreams {
    z_stream def;
    z_stream inf;
    bool defOk = false;
    bool infOk = false;
    ZStreams() {
        def = z_stream();
        inf = z_stream();
        defOk = deflateInit(&def, 1) == Z_OK;
        infOk = inflateInit(&inf) == Z_OK;
    }
    ~ZStreams() {
        if (defOk) deflateEnd(&def);
        if (infOk) inflateEnd(&inf);
    }
};

ZStreams& zstreams() {
    static thread_local ZStreams z;
    return z;
}

size_t deflateCompress(unsigned char* dst, size_t room, const unsigned char* src, size_t len) {
    ZStreams& z = zstreams();
    if (!z.defOk || len > UINT32_MAX || room > UINT32_MAX || deflateReset(&z.def) != Z_OK) return 0;
    z.def.next_in = const_cast<unsigned char*>(src);
    z.def.avail_in = uInt(len);
    z.def.next_out = dst;
    z.def.avail_out = uInt(room);
    if (deflate(&z.def, Z_FINISH) != Z_STREAM_END) return 0;
    return room - z.def.avail_out;
}

size_t deflateDecompress(unsigned char* dst, size_t room, const unsigned char* src, size_t len) {
    ZStreams& z = zstreams();
    if (!z.infOk || len > UINT32_MAX || room > UINT32_MAX || inflateReset(&z.inf) != Z_OK) return 0;
    z.inf.next_in = const_cast<unsigned char*>(src);
    z.inf.avail_in = uInt(len);
    z.inf.next_out = dst;
    z.inf.avail_out = uInt(room);
    // The whole stream must fit the room and end with its checksum.
    if (inflate(&z.inf, Z_FINISH) != Z_STREAM_END) return 0;
    return room - z.inf.avail_out;
}

const ComprAlg kComprAlgs[ComprAlg::kAlgCount] = {
    {ComprAlg::kNull, nullCopy, nullCopy},
    {ComprAlg::kLZO, lzoCompress, lzoDecompress},
    {ComprAlg::kDeflate, deflateCompress, deflateDecompress},
};

}  // namespace

const ComprAlg& ComprAlg::alg(int id) {
    QS_ASSERT(id >= 0 && id < kAlgCount);
    return kComprAlgs[id];
}

bool ComprAlg::isValidComprAlg(int id) {
    if (id >= 0 && id < kAlgCount) return true;
    QSLOG("ipsec", kQSLogError, "Invalid ComprAlg type: %d", id);
    return false;
}
