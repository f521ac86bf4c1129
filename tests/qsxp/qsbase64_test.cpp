/*
 * Checks the base64 encoder and decoder in two forms. The buffer forms write into caller storage
 * and answer 0 or -1. The pool forms take their result from a QSUtilMemPool and answer null only
 * when there is no pool. The tests pin down the RFC 4648 vectors, the room each direction needs
 * (the encoder's NUL included), and what decoding does with a bad length, early padding and
 * characters outside the alphabet.
 */
#include "xplatform/qsxp/QSUtilBase64.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "xplatform/qsxp/QSUtilMemPool.h"

namespace {

// RFC 4648, section 10.
const struct {
    const char* plain;
    const char* encoded;
} kVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// u casts text literals to the unsigned byte pointers that the encoder takes.
const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

TEST(Base64, Rfc4648VectorsBothWays) {
    for (const auto& v : kVectors) {
        int n = int(strlen(v.plain));
        char enc[16];
        // Filling with 'x' first lets EXPECT_STREQ prove that the encoder writes its own
        // terminating NUL.
        memset(enc, 'x', sizeof(enc));
        ASSERT_EQ(0, QSUtilEncode64(u(v.plain), n, enc, sizeof(enc)));
        EXPECT_STREQ(v.encoded, enc);
        unsigned char dec[16];
        int len = -1;
        ASSERT_EQ(0, QSUtilDecode64(v.encoded, int(strlen(v.encoded)), dec, sizeof(dec), &len));
        EXPECT_EQ(n, len);
        EXPECT_EQ(0, memcmp(dec, v.plain, size_t(n)));
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    unsigned char all[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    // 256 bytes are 85 full groups of three plus one leftover byte, so 86 groups of four
    // characters make 344, plus one for the NUL.
    char enc[4 * 86 + 1];
    ASSERT_EQ(0, QSUtilEncode64(all, 256, enc, sizeof(enc)));
    EXPECT_EQ(344u, strlen(enc));
    EXPECT_EQ(std::string::npos, std::string(enc).find_first_not_of(
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    // The decoder wants three quarters of its input length, 344 * 3 / 4 = 258, even though padding
    // leaves only 256 bytes.
    unsigned char dec[258];
    int len = 0;
    ASSERT_EQ(0, QSUtilDecode64(enc, 344, dec, sizeof(dec), &len));
    ASSERT_EQ(256, len);
    EXPECT_EQ(0, memcmp(all, dec, 256));
}

TEST(Base64, EncodeNeedsRoomForTheNul) {
    char enc[9];
    memset(enc, 'x', sizeof(enc));
    // "foobar" encodes to eight characters, so a size of 8 leaves no room for the NUL and fails
    // before writing; 9 fits.
    EXPECT_EQ(-1, QSUtilEncode64(u("foobar"), 6, enc, 8));
    EXPECT_EQ('x', enc[0]);  // nothing written
    EXPECT_EQ(0, QSUtilEncode64(u("foobar"), 6, enc, 9));
    EXPECT_EQ(-1, QSUtilEncode64(u("f"), 1, enc, 4));
    char one[1] = {'x'};
    EXPECT_EQ(0, QSUtilEncode64(u(""), 0, one, 1));  // empty input: only the NUL
    EXPECT_EQ(0, one[0]);
    // A negative input length is refused.
    EXPECT_EQ(-1, QSUtilEncode64(u("a"), -1, enc, 9));
}

TEST(Base64, DecodeErrors) {
    unsigned char dec[16];
    memset(dec, 0xAA, sizeof(dec));
    int len = 99;
    // Length not a multiple of 4: fails without writing.
    EXPECT_EQ(-1, QSUtilDecode64("Zm9vY", 5, dec, sizeof(dec), &len));
    EXPECT_EQ(0xAA, dec[0]);
    // The output length is reset to 0 even when the call fails.
    EXPECT_EQ(0, len);
    // Destination smaller than 3/4 of the input.
    EXPECT_EQ(-1, QSUtilDecode64("Zm9vYmFy", 8, dec, 5, &len));
    EXPECT_EQ(0xAA, dec[0]);
    // '=' in the third place ends the decoding after one byte, later groups ignored.
    EXPECT_EQ(0, QSUtilDecode64("Zg==Zm9v", 8, dec, sizeof(dec), &len));
    EXPECT_EQ(1, len);
    EXPECT_EQ('f', dec[0]);
    EXPECT_EQ(0, QSUtilDecode64("Zm8=Zm9v", 8, dec, sizeof(dec), &len));
    EXPECT_EQ(2, len);
    // A character outside the alphabet: -1, decoding goes on.
    EXPECT_EQ(-1, QSUtilDecode64("Zm9v*m9v", 8, dec, sizeof(dec), &len));
    EXPECT_EQ(6, len);
    EXPECT_EQ(0, memcmp(dec, "foo", 3));
    EXPECT_EQ(-1, QSUtilDecode64("Zm-_", 4, dec, sizeof(dec), &len));  // the URL-safe alphabet is not ours
    EXPECT_EQ(-1, QSUtilDecode64("=Zm9", 4, dec, sizeof(dec), &len));  // '=' only pads
}

TEST(Base64, PoolForms) {
    QSUtilMemPool pool;
    // A length of -1 makes the pool form measure the input up to its NUL.
    EXPECT_STREQ("Zm9vYmFy", QSUtilEncode64(&pool, u("foobar"), -1));
    EXPECT_STREQ("Zm8=", QSUtilEncode64(&pool, u("fo"), 2));
    EXPECT_STREQ("", QSUtilEncode64(&pool, u(""), -1));
    int len = -1;
    unsigned char* d = QSUtilDecode64(&pool, "Zm9vYg==", 8, &len);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(4, len);
    // Pool decoding terminates its output with a NUL, which is why a string compare works here.
    EXPECT_STREQ("foob", reinterpret_cast<char*>(d));
    // Bad input or a length that is not a multiple of four still yields an empty, NUL-terminated
    // buffer with length 0.
    d = QSUtilDecode64(&pool, "Zm9v!!!!", 8, &len);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, len);
    EXPECT_EQ(0, d[0]);
    d = QSUtilDecode64(&pool, "Zm9", 3, &len);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, len);
    EXPECT_EQ(nullptr, QSUtilEncode64(nullptr, u("x"), 1));
}

}  // namespace
