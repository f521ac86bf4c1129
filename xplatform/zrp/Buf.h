// Growable byte buffer of the channel library: bytes are appended at the end
// and consumed from a read cursor, with one mark to return to. Integers are
// written and read least significant byte first.
#pragma once

#include <stdint.h>

typedef struct _Buf {
    int n;          // end of the data
    int max;        // capacity of data
    uint8_t* data;  // heap storage, or the caller's array
    int cursor;     // read position: unread bytes are data[cursor..n)
    int mark;       // saved read position
    bool borrowed;  // data is the caller's array (never freed or reallocated)
} Buf;

bool bufInit(Buf* b, int capacity);
void bufInitFromArray(Buf* b, int capacity, uint8_t* array);
void bufFree(Buf* b);
void bufClear(Buf* b);
void bufCompact(Buf* b);
bool _bufReserve(Buf* b, int k);

bool bufAdd(Buf* b, int k, const void* bytes);
bool bufAddUChar(Buf* b, uint8_t v);
bool bufAddUShort(Buf* b, uint16_t v);
bool bufAddUInt(Buf* b, uint32_t v);
bool bufAddInt(Buf* b, int32_t v);
void bufPutUChar(Buf* b, uint8_t v, int offset);
void bufPutUShort(Buf* b, uint16_t v, int offset);
void bufAdded(Buf* b, int k);

uint8_t* bufSpace(Buf* b);
uint8_t* bufData(Buf* b);
int bufSpaceAvailable(const Buf* b);
int bufDataAvailable(const Buf* b);
int bufGetCurrentOffset(const Buf* b);

// The caller checks bufDataAvailable first.
uint8_t bufGetUChar(Buf* b);
uint16_t bufGetUShort(Buf* b);
int32_t bufGetInt(Buf* b);

void bufUseData(Buf* b, int k);
void bufSetMark(Buf* b);
void bufRewindToMark(Buf* b);
