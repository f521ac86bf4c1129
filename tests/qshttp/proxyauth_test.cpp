// Basic and NTLM proxy credentials: published vectors, the authenticate
// message read back field by field, hostile challenges, and squid's own NTLM
// helper as an independent reader of what we send.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "xplatform/qshttp/QSProxyAuth.h"
#include "xplatform/qsxp/QSUtilMemPool.h"

extern char** environ;

namespace {

typedef std::vector<unsigned char> Bytes;

std::string b64(const Bytes& b) {
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), b.data(), int(b.size()));
    out.resize(size_t(n));
    return out;
}

Bytes unb64(const std::string& s) {
    Bytes out(s.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    if (n < 0)
        return Bytes();
    size_t pad = 0;
    for (size_t i = s.size(); i > 0 && s[i - 1] == '='; i--)
        pad++;
    out.resize(size_t(n) - pad);
    return out;
}

Bytes hex(const char* h) {
    Bytes b;
    for (; h[0] && h[1]; h += 2)
        b.push_back(uint8_t(strtoul(std::string(h, 2).c_str(), nullptr, 16)));
    return b;
}

Bytes utf16(const std::string& s) {
    Bytes b;
    for (unsigned char c : s) {
        b.push_back(c);
        b.push_back(0);
    }
    return b;
}

void putLe(Bytes& b, size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; i++)
        b.at(at + i) = uint8_t(v >> (8 * i));
}
void putLe16(Bytes& b, size_t at, uint32_t v) { putLe(b, at, v, 2); }
void putLe32(Bytes& b, size_t at, uint32_t v) { putLe(b, at, v, 4); }

// A type-2 message with the target name after a 48-byte header.
Bytes challengeMessage(const Bytes& target, const Bytes& serverChallenge = hex("0123456789abcdef")) {
    Bytes m(48 + target.size(), 0);
    memcpy(m.data(), "NTLMSSP", 8);
    putLe32(m, 8, 2);
    putLe16(m, 12, uint32_t(target.size()));
    putLe16(m, 14, uint32_t(target.size()));
    putLe32(m, 16, 48);
    putLe32(m, 20, 0xa0008205);
    memcpy(m.data() + 24, serverChallenge.data(), 8);
    if (!target.empty())
        memcpy(m.data() + 48, target.data(), target.size());
    return m;
}

std::string challengeValue(const Bytes& m) { return "NTLM " + b64(m); }

// Independent reader of the authenticate message.
struct Type3 {
    Bytes raw;
    bool ok = false;

    uint32_t le16(size_t at) const { return at + 2 <= raw.size() ? raw[at] | (raw[at + 1] << 8) : 0xffffffff; }
    uint32_t le32(size_t at) const {
        if (at + 4 > raw.size())
            return 0xffffffff;
        return raw[at] | (raw[at + 1] << 8) | (raw[at + 2] << 16) | (uint32_t(raw[at + 3]) << 24);
    }
    // The security buffer at `at`: bytes it points to (length must equal maximum).
    Bytes field(size_t at) const {
        uint32_t len = le16(at), max = le16(at + 2), off = le32(at + 4);
        EXPECT_EQ(len, max) << "field at " << at;
        EXPECT_LE(uint64_t(off) + len, raw.size()) << "field at " << at;
        if (len != max || uint64_t(off) + len > raw.size())
            return Bytes();
        return Bytes(raw.begin() + off, raw.begin() + off + len);
    }
};

Type3 parseAnswer(const char* value) {
    Type3 t;
    if (!value || strncmp(value, "NTLM ", 5) != 0)
        return t;
    t.raw = unb64(value + 5);
    t.ok = t.raw.size() >= 64 && memcmp(t.raw.data(), "NTLMSSP\0", 8) == 0 && t.le32(8) == 3;
    return t;
}

std::string hexOf(const Bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Runs a program with an argument vector (no shell); input goes to its
// standard input, its standard output comes back.
bool runChild(const std::vector<std::string>& args, const std::string& input, std::string& output) {
    char inPath[] = "/tmp/kyvel-pauth-XXXXXX";
    int inFd = mkstemp(inPath);
    if (inFd < 0)
        return false;
    unlink(inPath);
    if (write(inFd, input.data(), input.size()) != ssize_t(input.size()) || lseek(inFd, 0, SEEK_SET) != 0) {
        close(inFd);
        return false;
    }
    int out[2];
    if (pipe(out) != 0) {
        close(inFd);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inFd, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(inFd);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return false;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        output.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char kNegotiateBase64[] = "TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

}  // namespace

TEST(ProxyAuthBasic, HeaderValues) {
    struct Case {
        const char* user;
        const char* password;
        const char* expected;
    } cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 7617
        {"user", "", "Basic dXNlcjo="},                                    // empty password keeps the colon
        {"", "", "Basic Og=="},
        {"DOM\\u", "p:w", "Basic RE9NXHU6cDp3"},
    };
    for (const Case& c : cases) {
        QSUtilMemPool pool;
        EXPECT_STREQ(create_basic_credentials(c.user, c.password, &pool), c.expected) << c.user;
    }
    QSUtilMemPool pool;
    EXPECT_EQ(create_basic_credentials(nullptr, "x", &pool), nullptr);
    EXPECT_EQ(create_basic_credentials("x", nullptr, &pool), nullptr);
    EXPECT_EQ(create_basic_credentials("x", "y", nullptr), nullptr);

    // Long texts go to heap blocks of the pool and come back whole.
    std::string user(5000, 'u'), pw(3000, 'p');
    const char* v = create_basic_credentials(user.c_str(), pw.c_str(), &pool);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(strncmp(v, "Basic ", 6), 0);
    Bytes plain = unb64(v + 6);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), user + ":" + pw);
}

TEST(ProxyAuthNtlm, NegotiateMessage) {
    EXPECT_EQ(std::string(kNtlmNegotiateValue), std::string("NTLM ") + kNegotiateBase64);
    Bytes m = unb64(kNegotiateBase64);
    ASSERT_EQ(m.size(), 32u);
    Type3 r;  // only the little-endian helpers
    r.raw = m;
    EXPECT_EQ(memcmp(m.data(), "NTLMSSP\0", 8), 0);
    EXPECT_EQ(r.le32(8), 1u);
    EXPECT_EQ(r.le32(12), 0xa0008207u);
    for (size_t i = 16; i < 32; i++)
        EXPECT_EQ(m[i], 0) << i;
}

TEST(ProxyAuthNtlm, PublishedResponses) {
    struct Case {
        const char* user;
        const char* password;
        const char* domain;
        const char* response;
    } cases[] = {
        // MS-NLMP 4.2.2: NTOWFv1("Password") = a4f49c406510bdcab6824ee7c30fd852.
        {"User", "Password", "Domain", "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
        // The Davenport NTLM write-up: hash cd06ca7c7e10c99b1d33b7485a2ed808.
        {"user", "SecREt01", "DOMAIN", "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6"},
        // Empty password: MD4 of nothing (31d6cfe0d16ae931b73c59d7e0c089c0),
        // DES computed separately with Python's cryptography package.
        {"u", "", nullptr, "3a2eb2b1b13b01b8491ab00c070dd7e1da0b98040b02c03f"},
    };
    for (const Case& c : cases) {
        QSUtilMemPool pool;
        std::string ch = challengeValue(challengeMessage(utf16("TARGET")));
        Type3 t = parseAnswer(create_ntlm_credentials(ch.c_str(), c.user, c.password, c.domain, &pool));
        ASSERT_TRUE(t.ok) << c.password;
        EXPECT_EQ(hexOf(t.field(20)), c.response) << c.password;
        EXPECT_EQ(hexOf(t.field(12)), c.response) << "LM field carries the same response";
    }
}

TEST(ProxyAuthNtlm, AuthenticateLayout) {
    struct Case {
        std::string user;
        bool hasDomain;  // false: null, the target name is used
        std::string domain;
        Bytes target;
        uint32_t D, U, T;
    } cases[] = {
        {"thirteenchars", false, "", Bytes{'A', 0, 'B', 0, 'C', 0, 'D', 0}, 8, 26, 162},
        {"thirteenchars", true, "", utf16("WORK"), 8, 26, 162},
        {"u", true, "CORP", utf16("IGNORED-TARGET"), 8, 2, 138},
        {std::string(100, 'n'), true, std::string(100, 'd'), utf16("X"), 200, 200, 528},
        {"u", false, "", Bytes(), 0, 2, 130},
        // Target name bytes are copied as they are, odd length and all.
        {"u", false, "", Bytes{0xff, 0x01, 0x7f}, 3, 2, 133},
    };
    for (const Case& c : cases) {
        QSUtilMemPool pool;
        std::string ch = challengeValue(challengeMessage(c.target));
        const char* v =
            create_ntlm_credentials(ch.c_str(), c.user.c_str(), "pw", c.hasDomain ? c.domain.c_str() : nullptr, &pool);
        Type3 t = parseAnswer(v);
        ASSERT_TRUE(t.ok) << c.user;
        SCOPED_TRACE(c.user + " T=" + std::to_string(c.T));
        ASSERT_EQ(t.raw.size(), c.T);
        const uint32_t D = c.D, U = c.U, T = c.T;
        struct Field {
            size_t at;
            uint32_t len, off;
        } fields[] = {
            {12, 24, T - 48}, {20, 24, T - 24}, {28, D, 64}, {36, U, 64 + D}, {44, 16, 64 + D + U}, {52, 0, T},
        };
        for (const Field& f : fields) {
            EXPECT_EQ(t.le16(f.at), f.len) << f.at;
            EXPECT_EQ(t.le16(f.at + 2), f.len) << f.at;
            EXPECT_EQ(t.le32(f.at + 4), f.off) << f.at;
        }
        EXPECT_EQ(t.le32(60), 0xa0808205u);
        EXPECT_EQ(t.field(28), c.domain.empty() ? c.target : utf16(c.domain));
        EXPECT_EQ(t.field(36), utf16(c.user));
        EXPECT_EQ(t.field(44), utf16("CALVOREN"));
        EXPECT_EQ(t.field(12), t.field(20));
        EXPECT_EQ(T - 48, 80 + D + U);
    }
}

TEST(ProxyAuthNtlm, UnusableChallengesGiveNoCredentials) {
    Bytes good = challengeMessage(utf16("DOM"));
    std::vector<std::string> values;
    values.push_back("");
    values.push_back("NTLM");
    values.push_back("NTLM ");
    values.push_back("NTLM TlRM");                                          // 3 bytes
    values.push_back("NTLM " + b64(Bytes(good.begin(), good.begin() + 31)));  // 31 bytes
    values.push_back("NTLM " + b64(good).substr(0, 30));                     // not a multiple of 4
    values.push_back("NTLM " + b64(good) + "A");
    {
        std::string bad = "NTLM " + b64(good);
        bad[20] = '!';  // outside the alphabet
        values.push_back(bad);
    }
    // A bad target name matters only when it is used, that is when no
    // domain is given: with a domain it is never read.
    struct Patch {
        uint32_t len, off;
    } patches[] = {
        {6, 49},           // one byte beyond the end
        {7, 48},           // one byte too long
        {1, 0xffffffff},   // offset wraps a 32-bit sum
        {0xffff, 0},       // huge length
        {0xffff, 0xffff},
    };
    for (const Patch& p : patches) {
        Bytes m = good;
        putLe16(m, 12, p.len);
        putLe32(m, 16, p.off);
        QSUtilMemPool pool;
        std::string v = challengeValue(m);
        EXPECT_EQ(create_ntlm_credentials(v.c_str(), "user", "pw", nullptr, &pool), nullptr) << v;
        EXPECT_NE(create_ntlm_credentials(v.c_str(), "user", "pw", "DOM", &pool), nullptr) << v;
    }
    {
        // An empty target name, wherever it claims to start, is an empty domain.
        Bytes m = good;
        putLe16(m, 12, 0);
        putLe32(m, 16, 55);
        QSUtilMemPool pool;
        std::string v = challengeValue(m);
        EXPECT_NE(create_ntlm_credentials(v.c_str(), "user", "pw", nullptr, &pool), nullptr) << v;
    }
    // A decode buffer of more than 1024 bytes is refused, even when valid.
    Bytes big = challengeMessage(Bytes(1000, 'x'));
    values.push_back(challengeValue(big));
    values.push_back("NTLM " + std::string(1400, 'A'));

    for (const std::string& v : values) {
        QSUtilMemPool pool;
        EXPECT_EQ(create_ntlm_credentials(v.c_str(), "user", "pw", nullptr, &pool), nullptr) << v;
        EXPECT_EQ(create_ntlm_credentials(v.c_str(), "user", "pw", "DOM", &pool), nullptr) << v;
    }

    // Edges that stay usable: target name ending exactly at the message end,
    // an empty one at the end, and the largest accepted message.
    std::vector<Bytes> usable;
    usable.push_back(good);
    {
        Bytes m = good;
        putLe16(m, 12, 0);
        putLe32(m, 16, uint32_t(m.size()));
        usable.push_back(m);
    }
    {
        Bytes m(good.begin(), good.begin() + 32);  // the shortest message, with an empty target name
        putLe16(m, 12, 0);
        putLe32(m, 16, 32);
        usable.push_back(m);
    }
    usable.push_back(challengeMessage(Bytes(1020 - 48, 'y')));
    for (const Bytes& m : usable) {
        QSUtilMemPool pool;
        std::string v = challengeValue(m);
        EXPECT_NE(create_ntlm_credentials(v.c_str(), "user", "pw", nullptr, &pool), nullptr) << m.size();
    }

    QSUtilMemPool pool;
    std::string v = challengeValue(good);
    EXPECT_EQ(create_ntlm_credentials(nullptr, "u", "p", nullptr, &pool), nullptr);
    EXPECT_EQ(create_ntlm_credentials(v.c_str(), nullptr, "p", nullptr, &pool), nullptr);
    EXPECT_EQ(create_ntlm_credentials(v.c_str(), "u", nullptr, nullptr, &pool), nullptr);
    EXPECT_EQ(create_ntlm_credentials(v.c_str(), "u", "p", nullptr, nullptr), nullptr);
    // Names that do not fit the 16-bit length fields.
    std::string huge(40000, 'a');
    EXPECT_EQ(create_ntlm_credentials(v.c_str(), huge.c_str(), "p", nullptr, &pool), nullptr);
    EXPECT_EQ(create_ntlm_credentials(v.c_str(), "u", "p", huge.c_str(), &pool), nullptr);
    // A long password is fine: it is only hashed.
    EXPECT_NE(create_ntlm_credentials(v.c_str(), "u", huge.c_str(), nullptr, &pool), nullptr);
}

// squid's NTLM helper parses the authenticate message as a real proxy does and
// answers "AF domain\user" (it accepts any password).
// Only a challenge message is answered: the signature and the message type
// are read, with or without a domain of our own.
TEST(ProxyAuthNtlm, OnlyAChallengeMessageIsAnswered) {
    const Bytes good = challengeMessage(utf16("DOM"));
    const struct {
        const char* what;
        size_t at;
        unsigned char value;
    } patches[] = {
        {"signature's first byte", 0, 'X'},
        {"signature's terminator", 7, '!'},
        {"negotiate type", 8, 1},
        {"authenticate type", 8, 3},
        {"type's high byte", 11, 1},
    };
    for (const auto& p : patches) {
        Bytes m = good;
        m[p.at] = p.value;
        std::string v = challengeValue(m);
        QSUtilMemPool pool;
        EXPECT_EQ(create_ntlm_credentials(v.c_str(), "user", "pw", nullptr, &pool), nullptr) << p.what;
        EXPECT_EQ(create_ntlm_credentials(v.c_str(), "user", "pw", "DOM", &pool), nullptr) << p.what;
    }
    QSUtilMemPool pool;
    std::string v = challengeValue(good);
    EXPECT_NE(create_ntlm_credentials(v.c_str(), "user", "pw", nullptr, &pool), nullptr);
}

TEST(ProxyAuthNtlm, SquidHelperReadsOurAnswer) {
    const char* helper = "/usr/lib/squid/ntlm_fake_auth";
    ASSERT_EQ(access(helper, X_OK), 0) << "squid is a test peer (scripts/packages/peers.txt)";
    struct Case {
        std::string user;
        bool hasDomain;
        std::string domain;
        std::string expected;
    } cases[] = {
        {"Alice", false, "", "AF TARGETDOM\\alice"},
        {"bob", true, "Corp", "AF Corp\\bob"},
        {std::string(60, 'z'), true, std::string(40, 'D'), "AF " + std::string(40, 'D') + "\\" + std::string(60, 'z')},
    };
    std::string input, expected;
    for (const Case& c : cases) {
        QSUtilMemPool pool;
        std::string ch = challengeValue(challengeMessage(utf16("TARGETDOM"), hex("1122334455667788")));
        const char* v = create_ntlm_credentials(ch.c_str(), c.user.c_str(), "secret",
                                                c.hasDomain ? c.domain.c_str() : nullptr, &pool);
        ASSERT_NE(v, nullptr);
        input += std::string("YR ") + kNegotiateBase64 + "\n";
        input += std::string("KK ") + (v + 5) + "\n";
        expected += c.expected + "\n";
    }
    std::string output;
    ASSERT_TRUE(runChild({helper}, input, output));
    // Drop the helper's own challenges ("TT ..."): keep its verdicts.
    std::string verdicts;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t nl = output.find('\n', pos);
        std::string line = output.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.compare(0, 3, "TT ") != 0)
            verdicts += line + "\n";
        pos = nl == std::string::npos ? output.size() : nl + 1;
    }
    EXPECT_EQ(verdicts, expected);
}
