// Log upload, the gateway's certificate and web proxies (tinyproxy, squid)
// against the test gateway.
// LABELS: lab
// TIMEOUT: 480
#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tests/qsclient/GatewayPeer.h"

using namespace gwpeer;

namespace {

std::string Sha256Hex(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

// Sends a file the way the log upload does: pieces of 4096 bytes.
bool Upload(QSClient& client, const std::string& data, const char* name, const char* error, int* status,
            std::string* answer) {
    if (!client.startLogUpload(data.size(), "Kyvel Secure Linux Client 1.0", error, name, true, nullptr)) return false;
    size_t off = 0;
    while (off < data.size()) {
        unsigned len = unsigned(std::min<size_t>(4096, data.size() - off));
        unsigned sent = 0;
        if (client.continueLogUpload(data.data() + off, len, &sent) != 0) return false;
        off += sent;
    }
    char* body = nullptr;
    if (!client.finishLogUpload(status, &body, 30)) return false;
    *answer = body ? body : "";
    free(body);
    return true;
}

TEST(Services, LogUpload) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    auto specs = std::vector<std::pair<std::string, std::vector<std::string>>>{
        {"basic", {kPreset}},
        {"upload_status", {kPreset}},
        {"basic", {kPreset, "upload.maxsize_status=500"}},
        {"upload_denied", {kPreset}},
    };
    auto gws = StartAll(specs);
    for (auto& g : gws) ASSERT_TRUE(g->Ready()) << g->errors();
    Gateway& gw = *gws[0];

    TestClient client(gw.url());
    client.setCookies(SessionCookies().c_str());
    unsigned limit = 0;
    EXPECT_TRUE(client.getMaxLogUploadSize(&limit));
    EXPECT_EQ(10u, limit);  // MiB, as the gateway sends it
    EXPECT_FALSE(client.getMaxLogUploadSize(nullptr));

    std::string data;
    for (int i = 0; i < 150000; i++) data += char((i * 7919 + i / 251) & 0xff);
    data[0] = '\0';
    int status = 0;
    std::string answer;
    ASSERT_TRUE(Upload(client, data, "kyvel.zip", "init failed", &status, &answer));
    EXPECT_EQ(200, status);
    EXPECT_EQ("OK", answer);

    std::vector<Json> ups = gw.Records("upload");
    ASSERT_EQ(1u, ups.size());
    const Json& up = ups[0];
    EXPECT_TRUE(up["ok"].b) << up["error"].str();
    EXPECT_EQ("Kyvel Secure Linux Client 1.0", up["component"].str());
    EXPECT_EQ("kyvel.zip", up["filename"].str());
    EXPECT_EQ("init failed", up["errcode_userinit"].str());
    EXPECT_EQ("kyvel.zip", up["part_filename"].str());
    EXPECT_EQ("multipart/form-data, boundary=0xKhTmLbOuNdArY", up["content_type"].str());
    EXPECT_EQ(double(data.size()), up["size"].n);
    EXPECT_EQ(Sha256Hex(data), up["sha256"].str());
    std::string part =
        "\r\n\r\n\r\n--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"uploaded_file\"; "
        "filename=\"kyvel.zip\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string closing = "\r\n--0xKhTmLbOuNdArY--\r\n";
    EXPECT_EQ(std::to_string(data.size() + part.size() + closing.size()), up["content_length"].str());
    EXPECT_TRUE(data == ReadFile(up["saved"].str()));  // byte for byte
    EXPECT_EQ("", CheckSent(gw.Flat(), {"GET =/quve/uploadlog/uploadlog.cgi?query=maxsize",
                                        "POST =/quve/uploadlog/uploadlog.cgi?client_component=Kyvel%20Secure%20Linux%"
                                        "20Client%201%2e0&filename=kyvel%2ezip&errcode_userinit=init%20failed"}));

    // Without a name the part gets a random one.
    TestClient unnamed(gw.url());
    unnamed.setCookies(SessionCookies().c_str());
    ASSERT_TRUE(Upload(unnamed, "small file", nullptr, nullptr, &status, &answer));
    ups = gw.Records("upload");
    ASSERT_EQ(2u, ups.size());
    std::string name = ups[1]["part_filename"].str();
    EXPECT_EQ(0u, name.rfind("qsHTTPUpload_", 0)) << name;
    EXPECT_GT(name.size(), 13u);
    EXPECT_EQ(std::string::npos, name.find_first_not_of("0123456789abcdef", 13)) << name;
    EXPECT_EQ("", ups[1]["filename"].str());

    // Refused before any connection.
    size_t before = gw.Records().size();
    TestClient refused(gw.url());
    refused.setCookies(SessionCookies().c_str());
    for (const char* bad : {"a\"b.zip", "a\rb", "a\nb", "logs/kyvel.zip"})
        EXPECT_FALSE(refused.startLogUpload(10, "c", nullptr, bad, true, nullptr)) << bad;
    EXPECT_FALSE(refused.startLogUpload(0, "c", nullptr, "x", true, nullptr));
    EXPECT_FALSE(refused.startLogUpload(10, nullptr, nullptr, "x", true, nullptr));
    TestClient bare(gw.url());
    EXPECT_FALSE(bare.startLogUpload(10, "c", nullptr, "x", true, nullptr));
    EXPECT_FALSE(bare.getMaxLogUploadSize(&limit));
    EXPECT_EQ(before, gw.Records().size());

    // The answer's status is the caller's to judge.
    TestClient failing(gws[1]->url());
    failing.setCookies(SessionCookies().c_str());
    ASSERT_TRUE(Upload(failing, data, "kyvel.zip", nullptr, &status, &answer));
    EXPECT_EQ(500, status);
    EXPECT_EQ("failed", answer);

    // An error page is no size limit; a limit of 0 is one.
    TestClient noLimit(gws[2]->url());
    noLimit.setCookies(SessionCookies().c_str());
    EXPECT_FALSE(noLimit.getMaxLogUploadSize(&limit));
    TestClient zero(gws[3]->url());
    zero.setCookies(SessionCookies().c_str());
    EXPECT_TRUE(zero.getMaxLogUploadSize(&limit));
    EXPECT_EQ(0u, limit);
}

// The body sent from a file is exactly the length announced in the request
// head: a file that grew or shrank after it was measured fails the upload
// at once instead of sending more, or leaving the request short.
TEST(Services, LogUploadBodyIsTheAnnouncedLength) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    auto gws = StartAll({{"basic", {kPreset}}});
    ASSERT_TRUE(gws[0]->Ready()) << gws[0]->errors();
    Gateway& gw = *gws[0];
    char path[] = "/tmp/kyvel-upload-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    std::string data(20000, 'z');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 31 + i / 97);
    ASSERT_EQ(ssize_t(data.size()), write(fd, data.data(), data.size()));
    const struct {
        const char* what;
        long delta;  // announced minus the file's real size
    } cases[] = {{"grew after it was measured", -1000}, {"shrank after it was measured", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestClient client(gw.url());
        client.setCookies(SessionCookies().c_str());
        uint64_t announced = uint64_t(long(data.size()) + c.delta);
        ASSERT_TRUE(client.startLogUpload(announced, "c", nullptr, "kyvel.zip", true, nullptr));
        ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
        EXPECT_FALSE(client.sendLogUploadBody(fd, announced));
    }
    // The right length goes through, and it is the only upload taken.
    TestClient client(gw.url());
    client.setCookies(SessionCookies().c_str());
    ASSERT_TRUE(client.startLogUpload(data.size(), "c", nullptr, "kyvel.zip", true, nullptr));
    ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
    EXPECT_TRUE(client.sendLogUploadBody(fd, data.size()));
    close(fd);
    std::vector<Json> ok;
    for (const Json& up : gw.Records("upload"))
        if (up["ok"].b) ok.push_back(up);
    ASSERT_EQ(1u, ok.size());
    EXPECT_EQ(double(data.size()), ok[0]["size"].n);
    EXPECT_EQ(Sha256Hex(data), ok[0]["sha256"].str());
}

TEST(Services, ServerCertificateChecked) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    auto specs = std::vector<std::pair<std::string, std::vector<std::string>>>{
        {"basic", {}}, {"cert_expired", {}}, {"cert_wronghost", {}}, {"cert_untrusted", {}}};
    auto gws = StartAll(specs);
    for (auto& g : gws) ASSERT_TRUE(g->Ready()) << g->errors();
    TestClient good(gws[0]->url());
    EXPECT_EQ(0, good.InitiateSecureConnection());
    good.setCertHash(ReadFile(GatewayPki::Get().file("server.sha256")).substr(0, 64).c_str());
    EXPECT_EQ(0, good.InitiateSecureConnection());
    good.setCertHash(ReadFile(GatewayPki::Get().file("expired.sha256")).substr(0, 64).c_str());
    EXPECT_EQ(QSCLIENT_E_CONNECTION, good.InitiateSecureConnection());
    for (size_t i = 1; i < gws.size(); i++) {
        TestClient client(gws[i]->url());
        EXPECT_EQ(QSCLIENT_E_CONNECTION, client.InitiateSecureConnection()) << i;
        EXPECT_EQ(QSCLIENT_E_CONNECTION, client.authenticate("alice", "secret", "Users", nullptr, false)) << i;
        EXPECT_TRUE(gws[i]->Flat().empty()) << i;
    }
    // Without the test CA the gateway is not trusted either.
    TestClient plain(gws[0]->url());
    plain.setTrustFile(nullptr);
    EXPECT_EQ(QSCLIENT_E_CONNECTION, plain.InitiateSecureConnection());
}

TEST(Services, ThroughWebProxy) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    auto gw = Started("basic");
    testpeers::Tinyproxy open;
    testpeers::Squid guarded;
    ASSERT_TRUE(open.Start());
    ASSERT_TRUE(guarded.Start(true, false, false, "puser", "ppass")) << guarded.log();

    TestClient client(gw->url());
    client.setProxy("127.0.0.1", open.port(), nullptr, nullptr);
    EXPECT_EQ(0, client.authenticate("alice", "secret", "Users", nullptr, false));
    testpeers::WaitUntil([&] { return open.log().find("CONNECT 127.0.0.1:") != std::string::npos; });
    EXPECT_NE(std::string::npos, open.log().find("CONNECT 127.0.0.1:" + std::to_string(gw->port()))) << open.log();

    // Credentials asked for: the base hook has none.
    TestClient none(gw->url());
    none.setProxy("127.0.0.1", guarded.port(), nullptr, nullptr);
    EXPECT_EQ(QSCLIENT_E_PROXY_AUTH, none.prepareInetAndOpen(false));
    // The hook gives them: the retry makes a new connection.
    TestClient asked(gw->url(), "proxy=puser:ppass");
    asked.setProxy("127.0.0.1", guarded.port(), nullptr, nullptr);
    EXPECT_EQ(0, asked.authenticate("alice", "secret", "Users", nullptr, false));
    EXPECT_EQ(1, asked.proxyCalls);
    // Refused for ever: the hook is asked a bounded number of times.
    TestClient wrong(gw->url(), "proxy=puser:nope");
    wrong.setProxy("127.0.0.1", guarded.port(), nullptr, nullptr);
    EXPECT_EQ(QSCLIENT_E_PROXY_AUTH, wrong.prepareInetAndOpen(false));
    EXPECT_EQ(QSClient::kMaxProxyAuthRounds - 1, wrong.proxyCalls);
    // A hook that drops the proxy, and a proxy that cannot be found, never
    // lead to a direct connection. The gateway numbers connections in the
    // order it accepts them.
    auto lastConn = [&] {
        int last = 0;
        for (const Json& r : gw->Records(""))
            if (r["conn"].type == Json::Number) last = std::max(last, int(r["conn"].n));
        return last;
    };
    int last = lastConn();
    TestClient drop(gw->url(), "proxy=drop");
    drop.setProxy("127.0.0.1", guarded.port(), nullptr, nullptr);
    EXPECT_EQ(QSCLIENT_E_PROXY_AUTH, drop.prepareInetAndOpen(false));
    TestClient lost(gw->url());
    lost.setProxy("proxy.invalid", 3128, nullptr, nullptr);
    EXPECT_EQ(QSINET_E_RESOLVE, lost.prepareInetAndOpen(false));
    EXPECT_NE(0, lost.authenticate("alice", "secret", "Users", nullptr, false));
    // A direct sign-in now takes the next number: the gateway accepts it after
    // any connection the refusals made.
    size_t requests = gw->Records().size();
    TestClient direct(gw->url());
    EXPECT_EQ(0, direct.authenticate("alice", "secret", "Users", nullptr, false));
    std::vector<Json> after = gw->Records();
    ASSERT_GT(after.size(), requests);
    EXPECT_EQ(last + 1, int(after[requests]["conn"].n));
}

}  // namespace
