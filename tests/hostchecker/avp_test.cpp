// Host-check messages: the bytes the builder writes, and what the parser
// takes from well-formed and broken messages.
// TIMEOUT: 60
#include <gtest/gtest.h>
#include <zlib.h>

#include "kyvel_linux/Tnc/TncAvpBuilder.h"
#include "kyvel_linux/Tnc/TncAvpParser.h"
#include "tests/hostchecker/HcTestUtil.h"

using namespace hctest;

namespace {

// A 5-byte collector text: 3300 { 3303 (21 bytes + 3 padding) } then 3315, 52 bytes.
const Bytes kInner5 = {
    0x00, 0x00, 0x0C, 0xE4, 0xC0, 0x00, 0x00, 0x24, 0x00, 0x00, 0x05, 0x83,  // 3300, length 36
    0x00, 0x00, 0x0C, 0xE7, 0xC0, 0x00, 0x00, 0x15, 0x00, 0x00, 0x05, 0x83,  // 3303, length 21
    0x00, 0x05, 0x83, 0x16, 'h',  'e',  'l',  'l',  'o',  0x00, 0x00, 0x00,  // type, text, padding
    0x00, 0x00, 0x0C, 0xF3, 0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x05, 0x83,  // 3315, V only
    0x00, 0x00, 0x00, 0x01};

// Builds one collector message "hello" and checks the plain form byte for byte against kInner5
// wrapped in outer AVP 19, then the compressed form against the same bytes run through the
// helper's zlib call.
TEST(AvpBuilder, ClientMessageBytes) {
    TncAvpBuilder b;
    // The type becomes the first four bytes of the 3303 value, seen in kInner5 as 0x00, 0x05,
    // 0x83, 0x16 before the text.
    b.AddImcMessage(reinterpret_cast<const unsigned char*>("hello"), 5, 0x00058316);
    Bytes plainMsg = b.FormatTncMessage(false);
    // 52 = 36 for group 3300 (12-byte header, the 21-byte message and 3 padding bytes) + 16 for
    // 3315 (12-byte header with vendor, 4-byte value).
    ASSERT_EQ(kInner5.size(), 52u);
    // plain() declares the outer length as 12 + 52 = 64, so equal vectors mean the builder wrote
    // exactly that header, vendor and flags around the inner bytes.
    EXPECT_EQ(plain(kInner5), plainMsg);

    // true selects the zlib form; the builder keeps its messages, so the same content is formatted
    // twice.
    Bytes z = b.FormatTncMessage(true);
    // Outer 22 with V and M, vendor 1411, then the stored length 52 and zlib's own output.
    ASSERT_GE(z.size(), 16u);
    // Bytes 0 to 3 are the code and byte 4 the flags; bytes 5 to 7, the length, are left out
    // because they depend on zlib's output size.
    EXPECT_EQ(Bytes({0, 0, 0, 22, 0xC0}), Bytes(z.begin(), z.begin() + 5));
    // Bytes 8 to 11 are vendor 1411 (0x0583) and 12 to 15 the stored length 52, the size of the
    // inflated inner bytes.
    EXPECT_EQ(Bytes({0, 0, 5, 0x83, 0, 0, 0, 52}), Bytes(z.begin() + 8, z.begin() + 16));
    // Whole-message equality holds only while the builder's deflate output matches what compress()
    // gives for the same input.
    EXPECT_EQ(compressed(kInner5, 52), z);
    // Padding after the zlib bytes keeps the message a multiple of 4 long, as avp() pads it.
    EXPECT_EQ(0u, z.size() % 4);
}

// Fills every kind of content into one builder and reads it back through the parser, so each
// expectation is checked on the round trip and not on raw bytes.
TEST(AvpBuilder, GroupsLanguageRemediationAndRoundTrip) {
    TncAvpBuilder b;
    b.SetLanguageID("en");
    // A null language after "en" leaves "en" in place: the parser still reads "Accept-Language:
    // en", the builder having added the header name.
    b.SetLanguageID(nullptr);
    TncPolicyRemediation r;
    r.m_policy = "P";
    r.m_instructions = "do it";
    // The empty reason does not come back: the parser returns only "one".
    r.m_reasons = {"one", ""};
    b.AddPolicyRemediation(r);
    b.AddImcMessage(reinterpret_cast<const unsigned char*>("abc"), 3, 7);
    // A null message of length 0 is still carried, as the second message with empty data.
    b.AddImcMessage(nullptr, 0, 0x00058316);
    Bytes m = b.FormatTncMessage(true);
    TncAvpParser p;
    ASSERT_TRUE(p.ParseTncPayloadMessage(m.data(), m.size()));
    ASSERT_EQ(2u, p.messages().size());
    // Messages come back in the order they were added, each with its own type.
    EXPECT_EQ(7u, p.messages()[0].m_type);
    EXPECT_EQ(text("abc"), p.messages()[0].m_data);
    EXPECT_TRUE(p.messages()[1].m_data.empty());
    EXPECT_EQ("Accept-Language: en", p.language());
    // The version comes from the 3315 AVP the builder adds.
    EXPECT_EQ(1u, p.version());
    ASSERT_EQ(1u, p.remediations().size());
    EXPECT_EQ("do it", p.remediations()[0].m_instructions);
    EXPECT_EQ(std::vector<std::string>{"one"}, p.remediations()[0].m_reasons);

    // Zeroed outputs so the checks below show what GetRemediationData filled in; a result of 0
    // means success.
    TNC_ConnectionState st = 0;
    uint32_t pl = 0, il = 0, rl = 0;
    char *pp = nullptr, *ip = nullptr, *rp = nullptr;
    ASSERT_EQ(0u, p.GetRemediationData(&st, &pl, &pp, &il, &ip, &rl, &rp));
    EXPECT_EQ(1u, st);
    // The compared part is the length less one: for the policy that is "P" and two NUL bytes.
    EXPECT_EQ(std::string("P\0\0", 3), std::string(pp, pl - 1));
    // The reasons come back with a line feed after each and two NUL bytes, again one short of the
    // length given.
    EXPECT_EQ(std::string("one\n\0\0", 6), std::string(rp, rl - 1));
    // The caller owns the three buffers and releases them with free.
    free(pp);
    free(ip);
    free(rp);

    b.Clear();
    TncAvpBuilder fresh;
    // A language that already holds the header name, here in capitals, is kept exactly as given
    // and not prefixed again.
    fresh.SetLanguageID("ACCEPT-LANGUAGE: de");
    // With a language and no messages the plain form still parses, and no message is read from it.
    Bytes onlyLang = fresh.FormatTncMessage(false);
    TncAvpParser q;
    ASSERT_TRUE(q.ParseTncPayloadMessage(onlyLang.data(), onlyLang.size()));
    EXPECT_EQ("ACCEPT-LANGUAGE: de", q.language());
    EXPECT_TRUE(q.messages().empty());
}

// ok is the expected parse result; texts and state are compared only when ok is true. state is 1
// with no result AVP, 2 after result 0 and 3 after result 2, as the table's cases show.
struct ParseCase {
    const char* name;
    Bytes message;
    bool ok;
    std::vector<std::string> texts;  // collector messages read, in order
    uint32_t state;
};

TEST(AvpBuilder, MessageBeyondItsLengthFieldRefused) {
    // The longest collector message still fits its AVP and group once
    // compressed; one byte more would wrap the 24-bit lengths.
    std::string longest(kTncMaxImcMessage, 'r');
    TncAvpBuilder b;
    // kTncMaxImcMessage bytes: the largest message whose 3303 and 3300 lengths still fit 24 bits.
    b.AddImcMessage(reinterpret_cast<const unsigned char*>(longest.data()), uint32_t(longest.size()), 0x00058316);
    Bytes z = b.FormatTncMessage(true);
    ASSERT_GT(z.size(), 16u);
    // Inflated by hand: the parser takes no more than 1 MiB.
    auto len24 = [](const Bytes& m, size_t at) { return uint32_t(m[at + 5]) << 16 | uint32_t(m[at + 6]) << 8 | m[at + 7]; };
    // The stored length in bytes 12 to 15 sizes the inflate buffer.
    Bytes inner(size_t(z[12]) << 24 | size_t(z[13]) << 16 | size_t(z[14]) << 8 | z[15]);
    uLongf n = uLongf(inner.size());
    // The zlib data starts after the 12-byte header and the 4-byte stored length and ends at the
    // declared length, so the padding is left out.
    ASSERT_EQ(Z_OK, uncompress(inner.data(), &n, z.data() + 16, uLong(len24(z, 0) - 16)));
    // The group is its 12-byte header, the message's 12-byte header, the 4-byte type and the text.
    EXPECT_EQ(12 + 16 + longest.size(), len24(inner, 0));  // the 3300 group
    EXPECT_EQ(16 + longest.size(), len24(inner, 12));      // its 3303 message
    // The plain form adds the outer header and the 16-byte version AVP, which pushes the outer
    // length past 0xFFFFFF, so the builder returns nothing for it.
    EXPECT_TRUE(b.FormatTncMessage(false).empty());  // the plain outer AVP would not fit
    // One byte more overflows the inner lengths, so both forms are refused.
    longest += 'r';
    TncAvpBuilder over;
    over.AddImcMessage(reinterpret_cast<const unsigned char*>(longest.data()), uint32_t(longest.size()), 0x00058316);
    EXPECT_TRUE(over.FormatTncMessage(true).empty());
    EXPECT_TRUE(over.FormatTncMessage(false).empty());
}

TEST(AvpParser, Table) {
    // A 3300 group holding the two messages "A" and "B", reused by most cases below.
    const Bytes batch = avp(3300, 0xC0, 1411, cat({imcMsg("A"), imcMsg("B")}));
    // One byte over kTncMaxInflated, so a stored length that large must be refused.
    Bytes big(kTncMaxInflated + 1, 0);
    const std::vector<ParseCase> cases = {
        {"two messages, compressed", compressed(cat({batch, version()}), uint32_t(batch.size() + 16)), true, {"A", "B"}, 1},
        {"plain", plain(cat({batch, version()})), true, {"A", "B"}, 1},
        {"under 8 bytes", Bytes{0, 0, 0, 19}, true, {}, 1},
        {"no 3300", plain(version()), true, {}, 1},
        {"empty 3300", plain(avp(3300, 0xC0, 1411, {})), true, {}, 1},
        {"3303 without V", plain(avp(3300, 0xC0, 1411, avp(3303, 0x40, 0, cat({u32(0x58316), text("x")})))), true, {}, 1},
        {"3303 of another vendor", plain(avp(3300, 0xC0, 1411, avp(3303, 0xC0, 311, cat({u32(0x58316), text("x")})))), true, {}, 1},
        {"3303 under 4 bytes", plain(avp(3300, 0xC0, 1411, avp(3303, 0xC0, 1411, Bytes{0, 5, 0x83}))), true, {}, 1},
        {"3303 of exactly 4 bytes", plain(avp(3300, 0xC0, 1411, avp(3303, 0xC0, 1411, u32(0x58316)))), true, {""}, 1},
        {"inner AVP past the end keeps what came before",
         plain(avp(3300, 0xC0, 1411, cat({imcMsg("A"), avp(3303, 0xC0, 1411, u32(1), 400)}))), true, {"A"}, 1},
        {"unknown codes skipped", plain(cat({avp(9999, 0x40, 0, text("zz")), batch, avp(77, 0xC0, 5, {})})), true, {"A", "B"}, 1},
        {"result 2 isolates", plain(cat({avp(18, 0xC0, 1411, u32(2)), version()})), true, {}, 3},
        {"result 0 allows", plain(avp(18, 0xC0, 1411, u32(0))), true, {}, 2},
        {"result 7 ignored", plain(avp(18, 0xC0, 1411, u32(7))), true, {}, 1},
        {"result 0xFFFFFFFF ignored", plain(avp(18, 0xC0, 1411, u32(0xFFFFFFFF))), true, {}, 1},
        {"actions of a remediation record join the messages",
         plain(avp(3312, 0xC0, 1411, cat({avp(3313, 0xC0, 1411, text("P")), avp(3300, 0xC0, 1411, imcMsg("R")),
                                          avp(3314, 0xC0, 1411, text("after the batch: not read"))}))),
         true, {"R"}, 1},
        {"stored length 0", compressed(batch, 0), false, {}, 1},
        {"stored length above 1 MiB", compressed(big, uint32_t(big.size())), false, {}, 1},
        {"value of 4 bytes", avp(22, 0xC0, 1411, u32(52)), false, {}, 1},
        {"corrupt zlib", avp(22, 0xC0, 1411, cat({u32(52), text("not zlib data")})), false, {}, 1},
        {"stored length short of the data", compressed(cat({batch, version()}), 8), false, {}, 1},
        {"stored length beyond the data: zeros end the pass", compressed(batch, uint32_t(batch.size() + 64)), true, {"A", "B"}, 1},
        {"outer length beyond the message", avp(19, 0xC0, 1411, batch, uint32_t(batch.size() + 100)), false, {}, 1},
        {"outer length below its header", avp(19, 0xC0, 1411, {}, 8), false, {}, 1},
        {"outer length 0xFFFFFF", avp(19, 0xC0, 1411, batch, 0xFFFFFF), false, {}, 1},
        // A plain stream is held to the same size as an inflated one.
        {"plain of 1 MiB", plain(cat({batch, avp(9999, 0x40, 0, Bytes(kTncMaxInflated - batch.size() - 8))})), true,
         {"A", "B"}, 1},
        {"plain above 1 MiB", plain(cat({batch, avp(9999, 0x40, 0, Bytes(kTncMaxInflated - batch.size() - 4))})),
         false, {}, 1},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        TncAvpParser p;
        EXPECT_EQ(c.ok, p.ParseTncPayloadMessage(c.message.data(), c.message.size()));
        // A refused message is checked only for its result; its messages and state are not
        // compared.
        if (!c.ok) continue;
        std::vector<std::string> got;
        // Each message's data as text, in the order the parser read them.
        for (const auto& m : p.messages()) got.push_back(std::string(m.m_data.begin(), m.m_data.end()));
        EXPECT_EQ(c.texts, got);
        EXPECT_EQ(c.state, p.state());
    }
}

// Feeds every proper prefix of a valid plain message to the parser; none may read outside its
// buffer.
TEST(AvpParser, EveryTruncationStaysInBounds) {
    TncAvpBuilder b;
    // Policy "P", instructions "I", one reason "why" and the last field left empty.
    TncPolicyRemediation r{"P", "I", {"why"}, {}};
    b.AddPolicyRemediation(r);
    b.AddImcMessage(reinterpret_cast<const unsigned char*>("policy"), 6, 0x00058316);
    Bytes m = b.FormatTncMessage(false);
    // Each prefix in a buffer of its own size, so a read past it is caught by the sanitizers.
    for (size_t n = 0; n < m.size(); ++n) {
        // A prefix of 0 bytes still gets a one-byte buffer, of which nothing is copied.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[n ? n : 1]);
        memcpy(copy.get(), m.data(), n);
        TncAvpParser p;
        bool ok = p.ParseTncPayloadMessage(copy.get(), n);
        // A prefix under 8 bytes is accepted, as in the table's "under 8 bytes" case; every longer
        // prefix is cut inside its outer AVP and must be refused.
        EXPECT_EQ(n < 8, ok) << n;
    }
}

}  // namespace
