// Allocate-only arena, freed as a whole; the first block lives in the object.
#pragma once

#include <stddef.h>

#define MAX_MALLOC_COUNT 12

class QSUtilMemPool {
public:
    QSUtilMemPool();
    ~QSUtilMemPool();
    QSUtilMemPool(const QSUtilMemPool&) = delete;
    QSUtilMemPool& operator=(const QSUtilMemPool&) = delete;

    // Null when the pool's limit is reached (MAX_MALLOC_COUNT heap blocks, each at most
    // 8192 doubled eleven times, so one request is at most 16 MiB): the pool stays
    // bounded instead of growing without end.
    void* allocate(int bytes);
    void* reallocate(void* mem, int bytes, int oldBytes);
    char* strdup(const char* text, int len = -1);
    char* strAllocCat(char** dest, const char* src);
    int currentFreeCapacity() const;

private:
    struct Book {
        int mallocCount;
        int used;
        int blockSize;
        char* block;
        char* heapBlocks[MAX_MALLOC_COUNT];
    };
    Book& book();
    const Book& book() const;
    // Aligned so that the bookkeeping and the 8-byte allocation steps are aligned.
    alignas(16) int m_mem[500];
};
