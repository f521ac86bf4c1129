// Base64 of RFC 4648 (standard alphabet, '=' padding, no line breaks).
#pragma once

class QSUtilMemPool;

int QSUtilEncode64(const unsigned char* src, int srcLen, char* dst, int dstLen);
int QSUtilDecode64(const char* src, int srcLen, unsigned char* dst, int dstSize, int* dstLen);
// Pool forms: srcLen -1 encodes up to the NUL; failures give an empty text.
char* QSUtilEncode64(QSUtilMemPool* pool, const unsigned char* src, int srcLen);
unsigned char* QSUtilDecode64(QSUtilMemPool* pool, const char* src, int srcLen, int* dstLen);
