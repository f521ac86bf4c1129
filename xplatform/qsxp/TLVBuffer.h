// Reference-counted copy-on-write byte buffer: the packet buffer of the tunnel path.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct TLVBufferImpl {
    int32_t refcount;   // further buffers sharing the storage; 0 = sole owner
    uint32_t alloc;     // bytes available after the header
    uint32_t size;      // bytes in use
    uint32_t start;     // offset of the first byte after the header (always 0)
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

class TLVBuffer {
public:
    TLVBuffer();
    // Read-only view of foreign bytes (no copy); empty when len is 0.
    TLVBuffer(const void* bytes, size_t len);
    TLVBuffer(const TLVBuffer& other);
    TLVBuffer& operator=(const TLVBuffer& other);
    ~TLVBuffer();

    const unsigned char* data() const;
    // Writable bytes; unshares first.
    unsigned char* mutableData();
    size_t size() const;
    size_t capacity() const;
    bool isView() const { return m_altsz != 0; }

    void append(const void* bytes, size_t n);
    void append(const TLVBuffer& other);
    // Null bytes only make room at the front.
    void prepend(const void* bytes, size_t n);
    void prepend(const TLVBuffer& other);
    void ltrim(size_t n);
    void trim(size_t n);
    void reserve(size_t n);
    void resize(size_t n);
    void swap(TLVBuffer& other);
    void clear() { resize(0); }

private:
    void unshare(size_t newSize, size_t keepFrom, size_t keepLen, size_t keepTo);
    void resizeKeeping(size_t n, size_t keepFrom, size_t keepLen);
    void release();

    TLVBufferImpl* m_impl;
    size_t m_altsz;
};

typedef TLVBuffer IpsecPacket;
typedef TLVBuffer IpsecBuffer;
