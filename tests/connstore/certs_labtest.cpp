// Client certificates against a real keyring and the test gateway: which
// certificates are listed, which one a certificate request gets, and two
// sign-ins (GIO TLS with the interaction, the gateway client with a login
// certificate) that present a key read from the keyring.
// TIMEOUT: 600
#include <gtest/gtest.h>

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "kyvel_linux/ConnStore/GetTlsCertInteraction.h"
#include "kyvel_linux/ConnStore/KyvelCert.h"
#include "kyvel_linux/ConnStore/PkKeyring.h"
#include "tests/connstore/CertEnv.h"
#include "tests/qsclient/GatewayPeer.h"

using namespace certenv;
using gwpeer::Gateway;
using gwpeer::GatewayPki;
using gwpeer::Json;
using testpeers::ReadFile;
using testpeers::TempDir;
using testpeers::WriteFile;

namespace {

// One home, keyring and certificate folder for the whole program (a process
// keeps its first session bus).
struct Env {
    // home is the folder both the keyring daemon and the code under test treat as $HOME, so the
    // certificate folder lives under it. scratch holds files kept out of that folder (cn.key, the
    // self.out capture) and is the working folder for kyvelutil runs.
    TempDir home, scratch;
    // Lives as long as the static Env, so the keyring session stays up for every test and ends
    // only at program exit.
    KeyringSession keyring;
    // Stays false until every setup step succeeds; ENV_OR_FAIL asserts on it, so a broken setup
    // fails each test with why rather than letting them run against a partial keyring.
    bool ok = false;
    std::string why;
    std::vector<RunResult> utilRuns;  // every kyvelutil run, for the secrets check
    // Private key files whose lines KeyTextNeverShowsUp looks for in all captured output.
    std::vector<std::string> keyFiles;

    // Function-local static, built by whichever test calls first and shared by all later ones, so
    // the keyring is started once per process.
    static Env& Get() {
        static Env env;
        return env;
    }
    std::string pki(const std::string& f) const { return GatewayPki::Get().file(f); }
    // Names are appended to this path directly, as in dir() + "cn.pem".
    std::string dir() const { return CertDir(home.path()); }

    // An empty or unreadable source returns false, so a missing PKI file fails setup instead of
    // leaving an empty certificate in the folder.
    bool Copy(const std::string& from, const std::string& name) {
        std::string text = ReadFile(from);
        if (text.empty()) return false;
        WriteFile(dir() + name, text, 0600);
        return true;
    }
    // Each run is recorded, whether or not it succeeds, so the secrets check also scans
    // kyvelutil's own output; success means exit status 0.
    bool Util(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {KYVELUTIL};
        argv.insert(argv.end(), args.begin(), args.end());
        utilRuns.push_back(RunProgram(argv, scratch.path()));
        return utilRuns.back().status == 0;
    }

private:
    // Order matters: the PKI must exist, the folders must be made, and the keyring must be started
    // and entered before any key is stored in it.
    Env() {
        if (!GatewayPki::Get().ok()) {
            why = "no test PKI";
            return;
        }
        MakeFolders(home.path());
        if (!keyring.Start(home.path())) {
            why = "keyring session: " + keyring.errors();
            return;
        }
        // From here on this process's bus address and HOME point at the private session, so the
        // store and keyring calls below reach it.
        keyring.Enter();
        // A subject whose CN is followed by further components.
        std::string out;
        // Self-signed, unencrypted (-nodes) key with a subject where O follows the CN; the key
        // goes to scratch and only the certificate goes into the folder.
        if (testpeers::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            scratch.file("cn.key"), "-out", dir() + "cn.pem", "-subj", "/CN=alice example/O=Org",
                            "-days", "30"},
                           &out, scratch.path()) != 0) {
            why = "openssl req failed";
            return;
        }
        // The folder also gets entries that must not be listed: nokey.pem has no key stored,
        // sessionkey.pem's key goes into another collection, and notes.txt is not a .pem. Because
        // && short-circuits, nothing after the first failed copy runs.
        ok = Copy(pki("client.pem"), "client.pem") && Copy(pki("client2.pem"), "client2.pem") &&
             Copy(pki("client-untrusted.pem"), "untrusted.pem") && Copy(pki("client2.pem"), "nokey.pem") &&
             Copy(pki("client.pem"), "sessionkey.pem") && Copy(pki("client.pem"), "notes.txt");
        // A folder with a .pem name, which the listing is expected to skip.
        mkdir((dir() + "sub.pem").c_str(), 0700);
        keyFiles = {pki("client.key"), pki("client2.key"), pki("client-untrusted.key"), scratch.file("cn.key")};
        // "-K file -C name" stores the key under the certificate's name. The session key is stored
        // directly in the session collection. After the first failure no further run happens, so
        // utilRuns.back() is the one that failed.
        ok = ok && Util({"-K", pki("client.key"), "-C", "client"}) && Util({"-K", pki("client2.key"), "-C", "client2"}) &&
             Util({"-K", pki("client-untrusted.key"), "-C", "untrusted"}) &&
             Util({"-K", scratch.file("cn.key"), "-C", "cn"}) &&
             StoreInSessionCollection("sessionkey", ReadFile(pki("client.key")));
        // utilRuns is empty when a copy failed before any kyvelutil run, so why then carries no
        // output.
        if (!ok) why = "setting up the folder and keys failed: " + (utilRuns.empty() ? "" : utilRuns.back().out);
    }
};

// Declares env in the test's scope; the ASSERT returns from the test on a failed setup, and
// (void)env keeps tests that never use it free of unused-variable warnings.
#define ENV_OR_FAIL()                                   \
    Env& env = Env::Get();                              \
    ASSERT_TRUE(env.ok) << env.why;                     \
    (void)env

// Sorted so comparisons do not depend on the store's own order.
std::vector<std::string> Names(const cert_ref_list& list) {
    std::vector<std::string> out;
    for (KyvelCert* c : list) out.push_back(c->cert_details.cert_name);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ClientCerts, ListsCertificatesWithAKeyInLoginOnly) {
    ENV_OR_FAIL();
    KyvelCertStore store;
    // nokey, sessionkey, notes.txt and the sub.pem folder are all left out: only certificates with
    // a key in the login collection count.
    EXPECT_EQ((std::vector<std::string>{"client", "client2", "cn", "untrusted"}), Names(store.get_certs_list()));

    KyvelCert* cn = store.get_cert_obj_for_cert_name("cn");
    ASSERT_NE(nullptr, cn);
    // The CN stops before the following O component, which still shows in the full subject.
    EXPECT_STREQ("alice example", cn->cert_details.details.common_name);
    EXPECT_NE(nullptr, strstr(cn->cert_details.details.subject_name, "O=Org"));
    EXPECT_NE(nullptr, strstr(cn->cert_details.details.expiry_date, "GMT"));
    KyvelCert* client = store.get_cert_obj_for_cert_name("client");
    ASSERT_NE(nullptr, client);
    EXPECT_STREQ("kyvel test user", client->cert_details.details.common_name);
    EXPECT_NE(nullptr, strstr(client->cert_details.details.issuer_name, "kyvel test CA"));
    // A copy of a listed object keeps its parsed details.
    GnomeKeyring copy(*static_cast<GnomeKeyring*>(client));
    EXPECT_STREQ(client->cert_details.details.subject_name, copy.cert_details.details.subject_name);

    // A key in another collection neither lists the certificate nor yields a key.
    ASSERT_EQ((std::vector<std::string>{"/org/freedesktop/secrets/collection/session"}),
              ItemCollections("sessionkey"));
    // Built by name directly rather than through the listing, so it exists even though the store
    // never lists it.
    GnomeKeyring inSession("sessionkey");
    EXPECT_FALSE(inSession.is_cert_valid());
    SecureText key;
    EXPECT_FALSE(inSession.get_key_data(key));
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(nullptr, get_tls_certificate(&inSession));
    EXPECT_EQ(nullptr, make_login_cert_context(&inSession));
    // and kyvelutil's deletion leaves it where it is.
    ASSERT_TRUE(env.Util({"-D", "sessionkey"})) << env.utilRuns.back().out;
    EXPECT_NE(std::string::npos, env.utilRuns.back().out.find("No key exist in gnome-keyring for certificate sessionkey"));
    EXPECT_EQ(1u, ItemCollections("sessionkey").size());
}

TEST(ClientCerts, ChoiceByAcceptedCasAndPreference) {
    ENV_OR_FAIL();
    KyvelCertStore store;
    cert_ref_list& list = store.get_certs_list();
    // DER subject names, the form a server sends in a certificate request's list of accepted CAs.
    const std::string testCa = SubjectDer(env.pki("ca.pem")), otherCa = SubjectDer(env.pki("untrusted-ca.pem"));
    // cn.pem is self-signed, so its issuer equals this subject and only cn matches it.
    const std::string unknown = SubjectDer(env.dir() + "cn.pem");
    ASSERT_FALSE(testCa.empty());
    ASSERT_FALSE(otherCa.empty());
    struct Row {
        const char* what;
        std::vector<std::string> cas;
        const char* preferred;
        CertChoice::Kind kind;
        const char* chosen;
        std::vector<std::string> matches;
    } rows[] = {
        {"no CA names", {}, "client", CertChoice::kNone, nullptr, {}},
        {"a CA nobody's issuer", {SubjectDer(env.pki("server.pem"))}, "client", CertChoice::kNone, nullptr, {}},
        {"one match", {otherCa}, nullptr, CertChoice::kUse, "untrusted", {"untrusted"}},
        {"one match, another preferred", {otherCa}, "client", CertChoice::kUse, "untrusted", {"untrusted"}},
        {"two, no preference", {testCa}, "", CertChoice::kAskUser, nullptr, {"client", "client2"}},
        {"two, preferred among them", {testCa}, "client2", CertChoice::kUse, "client2", {"client", "client2"}},
        {"two, preferred not among them", {testCa}, "untrusted", CertChoice::kAskUser, nullptr, {"client", "client2"}},
        {"two, preferred unknown", {testCa}, "gone", CertChoice::kAskUser, nullptr, {"client", "client2"}},
        {"self-issued name", {unknown}, nullptr, CertChoice::kUse, "cn", {"cn"}},
        {"both CAs", {otherCa, testCa}, "client", CertChoice::kUse, "client", {"client", "client2", "untrusted"}},
    };
    // Rows show that a single match is used whatever the preference (null, "" or another name).
    // With several matches the preference decides only when it names one of them; otherwise the
    // user is asked and cert is null.
    for (const Row& r : rows) {
        CertChoice c = choose_client_certificate(r.cas, list, r.preferred);
        EXPECT_EQ(r.kind, c.kind) << r.what;
        // A missing certificate compares as "", matching rows whose chosen is nullptr.
        EXPECT_STREQ(r.chosen ? r.chosen : "", c.cert ? c.cert->cert_details.cert_name : "") << r.what;
        EXPECT_EQ(r.matches, Names(c.matches)) << r.what;
    }
}

// --- sign-ins ----------------------------------------------------------------------

// Refused handshakes ("error:" and the subject presented, if any), then the
// subjects of the connections that went through.
std::string Subjects(const Gateway& gw) {
    // Refused handshakes come first, then connections that presented a subject; connections
    // without a client certificate add nothing.
    std::string out;
    for (const Json& c : gw.Records("tls_error")) out += "error:" + c["client_subject"].str() + ";";
    for (const Json& c : gw.Records("connection"))
        if (!c["client_subject"].str().empty()) out += c["client_subject"].str() + ";";
    return out;
}

// Every text inside a record.
void Texts(const Json& j, std::string& out) {
    // Collects string values of arrays and objects recursively; object keys are not included.
    out += j.s + "\n";
    for (const Json& a : j.a) Texts(a, out);
    for (const auto& kv : j.o) Texts(kv.second, out);
}

// One HTTPS request through GIO TLS with the interaction; true when the
// gateway answered (it refuses a handshake without an acceptable certificate).
bool GioGet(int port, GTlsInteraction* inter, std::string* why) {
    GError* err = nullptr;
    GSocketClient* sc = g_socket_client_new();
    GSocketConnection* base = g_socket_client_connect_to_host(sc, "127.0.0.1", guint16(port), nullptr, &err);
    g_object_unref(sc);
    // On failure the GLib call has set err, which supplies the reason.
    if (!base) {
        *why = err->message;
        g_error_free(err);
        return false;
    }
    GSocketConnectable* id = g_network_address_new("127.0.0.1", guint16(port));
    GIOStream* tls = g_tls_client_connection_new(G_IO_STREAM(base), id, &err);
    g_object_unref(id);
    g_object_unref(base);
    if (!tls) {
        *why = err->message;
        g_error_free(err);
        return false;
    }
    // The server certificate is checked against the test CA file only.
    GTlsDatabase* db = g_tls_file_database_new(GatewayPki::Get().ca().c_str(), &err);
    if (db) {
        g_tls_connection_set_database(G_TLS_CONNECTION(tls), db);
        g_object_unref(db);
    }
    g_tls_connection_set_interaction(G_TLS_CONNECTION(tls), inter);
    // When the gateway asks for a certificate, the handshake calls the interaction's
    // request-certificate handler.
    bool ok = g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &err);
    if (ok) {
        const char req[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        gsize done = 0;
        ok = g_output_stream_write_all(g_io_stream_get_output_stream(tls), req, sizeof req - 1, &done, nullptr, &err);
        // Reads at most 15 bytes into a zeroed buffer; any status line starting with HTTP/1.1
        // counts as an answer.
        char buf[16] = "";
        gssize n = ok ? g_input_stream_read(g_io_stream_get_input_stream(tls), buf, sizeof buf - 1, nullptr, &err) : -1;
        ok = n > 0 && strncmp(buf, "HTTP/1.1", 8) == 0;
    }
    // A read that returns 0 without an error has no message, hence "no answer".
    if (!ok) *why = err ? err->message : "no answer";
    if (err) g_error_free(err);
    g_io_stream_close(tls, nullptr, nullptr);
    g_object_unref(tls);
    return ok;
}

// Asking callback: records "two" when given exactly two matches; choosing nothing leaves the
// handshake without a certificate.
void CountAsks(const std::vector<KyvelCert*>& matches, void* data) {
    static_cast<std::vector<std::string>*>(data)->push_back(Names(matches).size() == 2 ? "two" : "other");
}

TEST(ClientCerts, GioSignInPresentsTheKeyringKeyAndReusesItOnlyForItsGateway) {
    ENV_OR_FAIL();
    Gateway gw, other, none;
    // gw and other both require a certificate from the test CA; none asks for one optionally and
    // names no CAs.
    ASSERT_TRUE(gw.Start("realm_cert", {"tls.client_cert=required", "tls.client_cas=test"}));
    ASSERT_TRUE(other.Start("realm_cert", {"tls.client_cert=required", "tls.client_cas=test"}));
    ASSERT_TRUE(none.Start("realm_cert", {"tls.client_cert=optional", "tls.client_cas=none"}));
    ASSERT_TRUE(gw.Ready()) << gw.errors();
    ASSERT_TRUE(other.Ready()) << other.errors();
    ASSERT_TRUE(none.Ready()) << none.errors();

    // The stored connection prefers client2, one of the two test-CA certificates.
    ASSERT_TRUE(write_connection_to_store(
        "y", "{\"connName\":\"work\",\"baseUrl\":\"https://127.0.0.1/\",\"preferredCert\":\"client2\"}"));
    GetTlsCertInteraction* inter = get_tls_cert_interaction_new(nullptr);
    std::vector<std::string> asks;
    get_tls_cert_interaction_set_ask_user(inter, CountAsks, &asks);
    std::string why;

    // Two certificates of the accepted CA and no connection: the user is asked, nothing is sent.
    EXPECT_FALSE(GioGet(gw.port(), G_TLS_INTERACTION(inter), &why));
    EXPECT_EQ((std::vector<std::string>{"two"}), asks);

    // The connection's preferred certificate.
    get_tls_cert_interaction_set_connection(inter, "work");
    // Now client2 is preferred and among the matches, so it is used without asking and kept in
    // inter->cert.
    EXPECT_TRUE(GioGet(gw.port(), G_TLS_INTERACTION(inter), &why)) << why;
    ASSERT_NE(nullptr, inter->cert);
    // Chosen once, reused for the same gateway even when the preference changes
    // (asked directly: a second handshake there would resume the TLS session)...
    ASSERT_TRUE(update_connection_store_with_preferred_cert("work", "client"));
    for (int port : {gw.port(), other.port()}) {
        GSocketClient* sc = g_socket_client_new();
        GSocketConnection* base = g_socket_client_connect_to_host(sc, "127.0.0.1", guint16(port), nullptr, nullptr);
        ASSERT_NE(nullptr, base);
        GSocketConnectable* id = g_network_address_new("127.0.0.1", guint16(port));
        GIOStream* tls = g_tls_client_connection_new(G_IO_STREAM(base), id, nullptr);
        ASSERT_NE(nullptr, tls);
        // Called on fresh connections with no handshake, so the server has sent no CA names.
        GTlsInteractionResult r = request_certificate(G_TLS_INTERACTION(inter), G_TLS_CONNECTION(tls),
                                                      G_TLS_CERTIFICATE_REQUEST_NONE, nullptr, nullptr);
        GTlsCertificate* set = g_tls_connection_get_certificate(G_TLS_CONNECTION(tls));
        // For gw the earlier choice is set again without consulting the new preference; for other
        // there is nothing to choose from, so nothing is set.
        if (port == gw.port()) {
            EXPECT_EQ(G_TLS_INTERACTION_HANDLED, r);
            EXPECT_EQ(inter->cert, set);
        } else {
            // No handshake, so no CA names: the chosen certificate is not offered.
            EXPECT_EQ(G_TLS_INTERACTION_UNHANDLED, r);
            EXPECT_EQ(nullptr, set);
        }
        g_object_unref(tls);
        g_object_unref(id);
        g_object_unref(base);
        g_object_unref(sc);
    }
    // ...but another gateway gets a choice of its own.
    EXPECT_TRUE(GioGet(other.port(), G_TLS_INTERACTION(inter), &why)) << why;
    // No CA names: nothing to choose from, nothing is sent.
    EXPECT_TRUE(GioGet(none.port(), G_TLS_INTERACTION(inter), &why)) << why;
    // Only the first request asked the user.
    EXPECT_EQ(1u, asks.size());
    g_object_unref(inter);

    gw.Stop();
    other.Stop();
    none.Stop();
    // Refused: the first request, and the bare connection of the direct question.
    EXPECT_EQ("error:;error:;CN=kyvel second user,O=kyvel test;", Subjects(gw));
    // other got client, and client2 never reached it.
    EXPECT_NE(std::string::npos, Subjects(other).find("CN=kyvel test user,O=kyvel test;")) << Subjects(other);
    EXPECT_EQ(std::string::npos, Subjects(other).find("second")) << Subjects(other);
    // none never received any certificate.
    EXPECT_EQ(std::string::npos, Subjects(none).find("CN=")) << Subjects(none);
}

TEST(ClientCerts, GatewayClientSignsInWithTheLoginCertificate) {
    ENV_OR_FAIL();
    Gateway gw;
    ASSERT_TRUE(gw.Start("realm_cert", {"tls.client_cert=required"}));
    ASSERT_TRUE(gw.Ready()) << gw.errors();
    KyvelCertStore store;
    store.get_certs_list();
    // The listing is read before the lookup, as in every test here.
    void* ctx = make_login_cert_context(store.get_cert_obj_for_cert_name("client"));
    ASSERT_NE(nullptr, ctx);
    gwpeer::TestClient client(gw.url());
    // Status 0 means the sign-in succeeded with a key read from the keyring.
    EXPECT_EQ(0, client.authenticate("alice", "secret", nullptr, ctx, false));
    EXPECT_EQ("Certificates", client.realms());
    free_login_cert_context(ctx);
    gw.Stop();
    // The gateway's record confirms that client's subject was presented.
    EXPECT_NE(std::string::npos, Subjects(gw).find("CN=kyvel test user,O=kyvel test;")) << Subjects(gw);
}

// Runs last: everything above has read, stored and presented the keys.
TEST(ClientCerts, KeyTextNeverShowsUp) {
    ENV_OR_FAIL();
    // This process's own output while it reads and presents a key.
    std::string outFile = env.scratch.file("self.out");
    // Flushing before redirecting keeps earlier buffered output out of the capture; flushing again
    // before restoring makes sure the captured output reaches the file.
    fflush(stdout);
    fflush(stderr);
    // The original descriptors are saved so the test's own reporting goes back to the real
    // outputs.
    int saved1 = dup(1), saved2 = dup(2);
    int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    Gateway gw;
    bool started = gw.Start("realm_cert", {"tls.client_cert=required"}) && gw.Ready();
    {
        KyvelCertStore store;
        store.get_certs_list();
        KyvelCert* c = store.get_cert_obj_for_cert_name("client");
        // Only reading the key matters here, so the reference is dropped at once.
        GTlsCertificate* tls = c ? get_tls_certificate(c) : nullptr;
        if (tls) g_object_unref(tls);
        void* ctx = c ? make_login_cert_context(c) : nullptr;
        gwpeer::TestClient client(gw.url());
        // The result is ignored: only what gets printed or logged on the way is checked.
        if (started && ctx) client.authenticate("alice", "secret", nullptr, ctx, false);
        free_login_cert_context(ctx);
    }
    gw.Stop();
    fflush(stdout);
    fflush(stderr);
    dup2(saved1, 1);
    dup2(saved2, 2);
    close(saved1);
    close(saved2);
    close(fd);
    // Asserted only after restoring, so the message reaches the real stderr.
    ASSERT_TRUE(started) << gw.errors();
    std::string self = ReadFile(outFile);
    // Proves the capture worked, so an empty capture cannot pass the check.
    EXPECT_NE(std::string::npos, self.find("Cert Subject Name:"));  // the capture did see the output

    // Scanned together: this process's output, the log capture, every text in the gateway's
    // records, its errors, and each kyvelutil run's stdout and stderr.
    std::string all = self + testpeers::LogCapture::Get().Text();
    for (const Json& r : gw.Records("")) Texts(r, all);
    all += gw.errors();
    for (const RunResult& r : env.utilRuns) all += r.out + r.err;
    for (const std::string& k : env.keyFiles) {
        std::vector<std::string> lines = KeyLines(k);
        // A key file that reads short would make the search pass trivially.
        ASSERT_GT(lines.size(), 5u) << k;
        EXPECT_EQ("", FindKeyLine(all, lines)) << "a line of " << k << " was shown or logged";
    }
    // The four key-storing setup runs plus the deletion in the first test make five.
    EXPECT_GT(env.utilRuns.size(), 4u);
}

}  // namespace
