// Client certificates for the sign-in window in the real kyvelUi: the test
// gateway asks for one naming the CAs it accepts, the user's certificates
// lie in the certificate folder with their keys in a real keyring, and the
// gateway records which certificate the handshake presented.
// TIMEOUT: 1800
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kyvel_linux/kyvelUi/IssuerProbe.h"
#include "tests/connstore/KeyringSession.h"
#include "tests/gui/GuiGateway.h"
#include "tests/lab/Lab.h"

namespace {

using namespace guigw;

const int kDisplay = 9;
const char kTestUser[] = "CN=kyvel test user,O=kyvel test";
const char kSecondUser[] = "CN=kyvel second user,O=kyvel test";

class CertAuth : public guilab::WindowLab {};

bool connectionWithCert(json_t* o) { return isKind(o, "connection") && *str(o, "client_subject"); }
// A handshake that presented nothing: the issuer probe's, or one the user has not answered yet.
bool handshakeWithoutCert(json_t* o) { return isKind(o, "tls_error") && !*str(o, "client_subject"); }

// The user's certificates (files of the gateway's test PKI under these
// names) with their keys stored through kyvelutil in a keyring of the lab's
// root home; the session's bus address for the program.
struct UserCerts {
    KeyringSession keyring;
    std::string bus;

    bool make(const std::vector<std::pair<std::string, std::string>>& certs) {
        const std::string home = "/root";
        const std::string dir = home + "/.kyvel_secure/kyvel/certificates/";
        for (const char* sub : {"/.kyvel_secure", "/.kyvel_secure/kyvel", "/.kyvel_secure/kyvel/certificates"})
            mkdir((home + sub).c_str(), 0700);
        if (!keyring.Start(home)) {
            fprintf(stderr, "keyring: %s\n", keyring.errors().c_str());
            return false;
        }
        keyring.Enter();
        bus = keyring.bus();
        for (const auto& c : certs) {
            guilab::writeAll(dir + c.first + ".pem", guilab::readAll("/tmp/gwpki/" + c.second + ".pem"));
            chmod((dir + c.first + ".pem").c_str(), 0600);
            Proc util;
            util.start({KYVELUTIL, "-K", "/tmp/gwpki/" + c.second + ".key", "-C", c.first},
                       {"PATH=/usr/bin:/bin", "HOME=" + home, "DBUS_SESSION_BUS_ADDRESS=" + bus}, false,
                       "/tmp/kyvelutil.out");
            int st = util.wait();
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
        }
        return true;
    }
};

struct Run {
    LabGateway gw;
    UserCerts certs;
    Ui ui{kDisplay, true};  // its keyring and certificates are root's

    // The gateway first: it makes the PKI the certificates come from.
    bool start(const std::string& name, const std::vector<std::string>& sets,
               const std::vector<std::pair<std::string, std::string>>& userCerts) {
        return gw.start("basic", sets) && certs.make(userCerts) &&
               ui.start(name, {"DBUS_SESSION_BUS_ADDRESS=" + certs.bus});
    }
};

const std::vector<std::string> kAskTestCa = {"tls.client_cert=required", "tls.client_cas=test"};

// One certificate of an accepted CA among others: it is presented without
// asking, and the sign-in page arrives. slowProbe: the gateway holds the
// issuer probe (its second connection) past the time WebKit waits for the
// answer on the first, which it gives up; the page is loaded again and
// answered at once with the certificate already chosen.
int oneFittingCertificate(bool slowProbe) {
    Run run;
    std::vector<std::string> sets = kAskTestCa;
    if (slowProbe) sets.push_back("tls.hold={\"conn\": 2, \"seconds\": 15}");
    EXPECT_TRUE(run.start(slowProbe ? "cert-slow" : "cert-one", sets,
                          {{"mine", "client"}, {"other", "client-untrusted"}}));
    if (::testing::Test::HasFailure()) return 1;
    run.ui.startVpn(run.gw.url());
    EXPECT_TRUE(run.gw.waitCount(1, [](json_t* o) { return isRequest(o, "GET", "welcome.cgi"); }));
    Records r;
    run.gw.read(r);
    std::vector<json_t*> conns = r.where(connectionWithCert);
    EXPECT_FALSE(conns.empty());
    // The probe and the given-up first connection, and no second probe.
    if (slowProbe) {
        EXPECT_EQ(2u, r.where(handshakeWithoutCert).size());
    }
    for (json_t* c : conns) EXPECT_STREQ(kTestUser, str(c, "client_subject"));
    for (const auto& rec : run.ui.rec.all) EXPECT_NE("showClientCerts", rec.page);
    // The gateway's sign-in page naming the certificate its connection
    // presented, once painted (it reports on that same connection).
    EXPECT_TRUE(run.gw.waitCount(1, [](json_t* o) {
        return isKind(o, "shown") && std::string(str(o, "shown_presented")).find(kTestUser) != std::string::npos;
    })) << "the sign-in page never named the certificate";
    EXPECT_GT(guilab::screenshot(kDisplay, "cert-01-presented"), 8);
    run.ui.close(&run.gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

bool holdEnd(json_t* o) { return isKind(o, "tls_hold_end"); }

// The gateway holds the issuer probe (its second connection) until the test
// lets it go. Meanwhile a round trip of the main page through the program
// completes (its main loop runs) while the probe still waits: the gateway
// lets go of a probe that is still there. The sign-in then goes on with
// the certificate.
int probeKeepsTheWindowsLive() {
    Run run;
    std::vector<std::string> sets = kAskTestCa;
    sets.push_back("tls.hold={\"conn\": 2, \"seconds\": 3600}");
    EXPECT_TRUE(run.start("cert-held", sets, {{"mine", "client"}}));
    if (::testing::Test::HasFailure()) return 1;
    run.ui.startVpn(run.gw.url());
    EXPECT_TRUE(run.gw.waitCount(1, [](json_t* o) { return isKind(o, "tls_hold"); }));
    size_t mark = run.ui.rec.all.size();
    run.ui.rec.post("kyvelUi", msg({{"command", "ShowCollapseScreen"}, {"connName", "elsewhere"},
                                    {"baseUrl", "https://elsewhere.test/"}, {"connNum", "7"}}));
    EXPECT_GE(run.ui.rec.waitFn(mark, "kyvelUi", "AddCollapseData"), 0);
    run.gw.command("set tls.hold={}");
    EXPECT_TRUE(run.gw.waitCount(1, holdEnd));
    EXPECT_TRUE(run.gw.waitCount(1, [](json_t* o) { return isRequest(o, "GET", "welcome.cgi"); }));
    Records r;
    run.gw.read(r);
    std::vector<json_t*> ends = r.where(holdEnd);
    EXPECT_EQ(1u, ends.size());
    if (ends.size() != 1) return 1;
    EXPECT_STREQ("released", str(ends[0], "why")) << "the probe had given up before the main loop ran again";
    std::vector<json_t*> conns = r.where(connectionWithCert);
    EXPECT_FALSE(conns.empty());
    for (json_t* c : conns) EXPECT_STREQ(kTestUser, str(c, "client_subject"));
    for (const auto& rec : run.ui.rec.all) EXPECT_NE("raiseAlert", rec.fn) << rec.arg(0);
    run.ui.close(&run.gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A gateway that never asks (the probe's connection is held for good): at
// the probe's deadline (short in the tests' build) the main page tells the
// user, the probe's connection is closed, and the page's handshake goes on
// without a certificate.
int probeDeadlineTellsTheUser() {
    Run run;
    run.ui.prog = programWithTestHooks();
    std::vector<std::string> sets = kAskTestCa;
    sets.push_back("tls.hold={\"conn\": 2, \"seconds\": 3600}");
    EXPECT_TRUE(run.start("cert-deadline", sets, {{"mine", "client"}}));
    if (::testing::Test::HasFailure()) return 1;
    run.ui.startVpn(run.gw.url());
    long alert = run.ui.rec.waitFn(0, "kyvelUi", "raiseAlert");
    EXPECT_GE(alert, 0) << "the user was not told; program log:\n" << run.ui.programLog();
    if (alert >= 0) {
        EXPECT_EQ("The gateway did not answer in time; signing in without a client certificate",
                  run.ui.rec.all[alert].arg(0));
    }
    EXPECT_TRUE(run.gw.waitCount(1, holdEnd));
    EXPECT_TRUE(run.gw.waitCount(1, handshakeWithoutCert));
    Records r;
    run.gw.read(r);
    std::vector<json_t*> ends = r.where(holdEnd);
    if (!ends.empty()) {
        EXPECT_STREQ("peer closed", str(ends[0], "why"));
    }
    EXPECT_TRUE(r.where(connectionWithCert).empty());
    run.ui.close(&run.gw);
    EXPECT_NE(std::string::npos, run.ui.programLog().find("The gateway did not ask for a certificate in time"));
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Certificates only of a CA the gateway does not name: none is offered (the
// gateway sees a handshake without one) and no choice is asked for.
int noFittingCertificate() {
    Run run;
    EXPECT_TRUE(run.start("cert-none", kAskTestCa, {{"other", "client-untrusted"}}));
    if (::testing::Test::HasFailure()) return 1;
    run.ui.startVpn(run.gw.url());
    EXPECT_TRUE(run.gw.waitCount(1, [](json_t* o) { return isKind(o, "tls_error"); }));
    Records r;
    run.gw.read(r);
    EXPECT_TRUE(r.where(connectionWithCert).empty());
    for (json_t* e : r.where([](json_t* o) { return isKind(o, "tls_error"); }))
        EXPECT_STREQ("", str(e, "client_subject")) << "a certificate was offered";
    EXPECT_TRUE(r.where([](json_t* o) { return isKind(o, "request"); }).empty());
    // The page answers afterwards, and never opened the certificate list.
    size_t mark = run.ui.rec.all.size();
    run.ui.rec.post("kyvelUi", msg({{"command", "UploadLogs"}}));
    EXPECT_GE(run.ui.rec.waitFn(mark, "kyvelUi", "raiseAlert"), 0);
    for (const auto& rec : run.ui.rec.all) EXPECT_NE("showClientCerts", rec.page);
    run.ui.close(&run.gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Two that fit: the certificate page lists both, nothing is presented
// before the user chose, and the chosen one is presented when the sign-in
// starts again, without asking the gateway for its issuers again.
int userChoosesAmongSeveral() {
    Run run;
    EXPECT_TRUE(run.start("cert-choice", kAskTestCa,
                          {{"first", "client"}, {"second", "client2"}, {"other", "client-untrusted"}}));
    if (::testing::Test::HasFailure()) return 1;
    run.ui.startVpn(run.gw.url());
    EXPECT_GE(run.ui.rec.waitFn(0, "showClientCerts", "loaded"), 0);
    std::vector<std::string> listed;
    for (int i = 0; i < 2; ++i) {
        long at = run.ui.rec.waitFor(0, [&](const guilab::Record& rec) {
            if (rec.fn != "AddCertificatesToTable") return false;
            for (const auto& n : listed)
                if (n == rec.arg(0)) return false;
            return true;
        });
        EXPECT_GE(at, 0);
        if (at < 0) break;
        listed.push_back(run.ui.rec.all[at].arg(0));
        EXPECT_NE(std::string::npos, run.ui.rec.all[at].arg(2).find("kyvel test CA")) << "issuer";
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), listed);
    guilab::shotOf(run.ui.rec, kDisplay, "showClientCerts",
                   "Array.prototype.map.call(document.querySelectorAll('#certs tbody tr td:first-child'),"
                   " function (t) { return t.textContent; }).sort().join(',')",
                   "first,second", "cert-02-choice");
    size_t probes = 0;
    {
        Records r;
        run.gw.read(r);
        EXPECT_TRUE(r.where(connectionWithCert).empty()) << "presented before the choice";
        probes = r.where(handshakeWithoutCert).size();
        EXPECT_GE(probes, 1u);
    }
    run.ui.rec.post("showClientCerts", msg({{"command", "HandleSelectedCert"}, {"selectedCertIssuerName", "second"}}));
    EXPECT_TRUE(run.gw.waitCount(1, [](json_t* o) { return isRequest(o, "GET", "welcome.cgi"); }));
    Records r;
    run.gw.read(r);
    std::vector<json_t*> conns = r.where(connectionWithCert);
    EXPECT_FALSE(conns.empty());
    for (json_t* c : conns) EXPECT_STREQ(kSecondUser, str(c, "client_subject"));
    EXPECT_EQ(probes, r.where(handshakeWithoutCert).size()) << "the choice was not used as it was made";
    run.ui.close(&run.gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A gateway whose certificate fails the chain or the host-name check gets
// no certificate, though the user has one of the CA it names: the probe
// learns nothing from a peer it does not trust.
int untrustedGatewayGetsNoCertificate(const char* serverCert) {
    Run run;
    std::vector<std::string> sets = kAskTestCa;
    sets.push_back(std::string("tls.cert=") + serverCert);
    EXPECT_TRUE(run.start(std::string("cert-") + serverCert, sets, {{"mine", "client"}}));
    if (::testing::Test::HasFailure()) return 1;
    run.ui.startVpn(run.gw.url());
    EXPECT_GE(run.ui.rec.waitFn(0, "fail", "loaded"), 0);
    // Every handshake with the gateway has ended by the time the failure
    // page shows; none carried the certificate.
    Records r;
    run.gw.read(r);
    EXPECT_TRUE(r.where(connectionWithCert).empty());
    for (json_t* e : r.where([](json_t* o) { return isKind(o, "tls_error"); }))
        EXPECT_STREQ("", str(e, "client_subject"));
    EXPECT_TRUE(r.where([](json_t* o) { return isKind(o, "request"); }).empty());
    run.ui.close(&run.gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The DER subject of a PEM certificate file: a CA name as the request lists it.
std::string subjectDer(const std::string& pem) {
    std::string der;
    if (FILE* f = fopen(pem.c_str(), "r")) {
        if (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            unsigned char* p = nullptr;
            int n = i2d_X509_NAME(X509_get_subject_name(x), &p);
            if (n > 0) der.assign(reinterpret_cast<char*>(p), (size_t)n);
            OPENSSL_free(p);
            X509_free(x);
        }
        fclose(f);
    }
    return der;
}

// The probe by itself: what the certificate request names, and nothing from
// a gateway that fails the chain or name check (each gateway asks for a
// certificate naming the test CA unless the case says otherwise).
int probeTable() {
    // The PKI first (the first gateway makes it), then the names.
    LabGateway first;
    EXPECT_TRUE(first.start("basic", kAskTestCa));
    const std::string testCa = subjectDer("/tmp/gwpki/ca.pem");
    const std::string otherCa = subjectDer("/tmp/gwpki/untrusted-ca.pem");
    EXPECT_FALSE(testCa.empty());
    EXPECT_FALSE(otherCa.empty());
    first.proc.stop();
    struct Case {
        const char* name;
        std::vector<std::string> sets;
        const char* host;
        std::vector<std::string> want;
    } cases[] = {
        {"test CA", {}, kGatewayHost, {testCa}},
        {"both CAs", {"tls.client_cas=[\"test\",\"other\"]"}, kGatewayHost, {testCa, otherCa}},
        {"empty list", {"tls.client_cas=none"}, kGatewayHost, {}},
        {"by address", {}, "127.0.0.1", {testCa}},
        {"untrusted chain", {"tls.cert=untrusted"}, kGatewayHost, {}},
        {"expired", {"tls.cert=expired"}, kGatewayHost, {}},
        {"other name", {"tls.cert=wronghost"}, kGatewayHost, {}},
        {"name the certificate lacks", {}, "localhost.localdomain", {}},
    };
    for (const Case& c : cases) {
        LabGateway gw;
        std::vector<std::string> sets = kAskTestCa;
        sets.insert(sets.end(), c.sets.begin(), c.sets.end());
        EXPECT_TRUE(gw.start("basic", sets)) << c.name;
        if (gw.port <= 0) continue;
        if (strcmp(c.host, "localhost.localdomain") == 0) {
            std::ofstream hosts("/etc/hosts", std::ios::app);
            hosts << "\n127.0.0.1 localhost.localdomain\n";
        }
        std::vector<std::string> got = probeAcceptedIssuers(c.host, (unsigned)gw.port);
        EXPECT_EQ(c.want, got) << c.name << ": " << got.size() << " names";
        // The probe presented no certificate.
        Records r;
        gw.read(r);
        EXPECT_TRUE(r.where(connectionWithCert).empty()) << c.name;
    }
    // A gateway that holds the handshake: the probe ends at its deadline and
    // closes its connection.
    {
        LabGateway gw;
        std::vector<std::string> sets = kAskTestCa;
        sets.push_back("tls.hold={\"conn\": 1, \"seconds\": 3600}");
        EXPECT_TRUE(gw.start("basic", sets));
        IssuerProbeResult got = probeAcceptedIssuersWithin(kGatewayHost, (unsigned)gw.port, std::chrono::seconds(2));
        EXPECT_TRUE(got.timedOut);
        EXPECT_TRUE(got.cas.empty());
        EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isKind(o, "tls_hold_end"); }));
        Records r;
        gw.read(r);
        for (json_t* e : r.where([](json_t* o) { return isKind(o, "tls_hold_end"); }))
            EXPECT_STREQ("peer closed", str(e, "why"));
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(CertAuth, ProbeReadsTheNamesOnlyFromATrustedGateway) { EXPECT_EQ(0, m_lab->runInClient(probeTable, 360)); }
TEST_F(CertAuth, OneFittingCertificateIsPresented) {
    EXPECT_EQ(0, m_lab->runInClient([] { return oneFittingCertificate(false); }, 360));
}
TEST_F(CertAuth, SlowAnswerLoadsThePageAgain) {
    EXPECT_EQ(0, m_lab->runInClient([] { return oneFittingCertificate(true); }, 360));
}
TEST_F(CertAuth, HeldProbeKeepsTheWindowsLive) { EXPECT_EQ(0, m_lab->runInClient(probeKeepsTheWindowsLive, 360)); }
TEST_F(CertAuth, ProbeDeadlineTellsTheUser) { EXPECT_EQ(0, m_lab->runInClient(probeDeadlineTellsTheUser, 360)); }
TEST_F(CertAuth, CertificateOfAnotherCaIsNotOffered) { EXPECT_EQ(0, m_lab->runInClient(noFittingCertificate, 360)); }
TEST_F(CertAuth, UserChoosesAmongSeveral) { EXPECT_EQ(0, m_lab->runInClient(userChoosesAmongSeveral, 360)); }
TEST_F(CertAuth, UntrustedGatewayGetsNoCertificate) {
    EXPECT_EQ(0, m_lab->runInClient([] { return untrustedGatewayGetsNoCertificate("untrusted"); }, 360));
}
TEST_F(CertAuth, GatewayOfAnotherNameGetsNoCertificate) {
    EXPECT_EQ(0, m_lab->runInClient([] { return untrustedGatewayGetsNoCertificate("wronghost"); }, 360));
}
