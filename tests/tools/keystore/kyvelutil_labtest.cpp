// kyvelutil against a real keyring: command lines and their statuses, what a
// store and a deletion leave in "login", which key files are refused.
// TIMEOUT: 300
#include <gtest/gtest.h>

#include "kyvel_linux/ConnStore/PkKeyring.h"
#include "tests/connstore/CertEnv.h"

using namespace certenv;
using testpeers::ReadFile;
using testpeers::TempDir;
using testpeers::WriteFile;

namespace {

// The rows below match output by substring, so each usage printout has to contain this text
// somewhere.
const char* const kUsage = "\n Usage:\n\tkyvelutil -K <private key path> -C <certificate name>\n";

// Fixture that one process shares: a home with a running keyring session, and a scratch folder
// holding the key files. Setup failures go into ok and why, so each test can assert on them
// instead of the constructor stopping the run.
struct Env {
    TempDir home, scratch;
    KeyringSession keyring;
    bool ok = false;
    std::string why;
    // A function-local static, so the first test to call this runs openssl and starts the keyring.
    // Later tests reuse the same keyring, which means items stored by one test are still there for
    // the tests after it.
    static Env& Get() {
        static Env env;
        return env;
    }
    std::string f(const std::string& name) const { return scratch.file(name); }
    // Runs openssl with scratch as its working folder and discards its output; only exit status 0
    // counts as success.
    bool Openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        return testpeers::Run(argv, &out, scratch.path()) == 0;
    }

private:
    Env() {
        MakeFolders(home.path());
        // If the session fails to start, this returns early, leaving ok false and the reason in
        // why.
        if (!keyring.Start(home.path())) {
            why = "keyring session: " + keyring.errors();
            return;
        }
        keyring.Enter();
        // A certificate "mine" in the folder, its key, another key, and the key
        // in forms that are refused.
        ok = Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("mine.key"), "-out",
                      CertDir(home.path()) + "mine.pem", "-subj", "/CN=mine", "-days", "30"}) &&
             Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f("other.key")}) &&
             Openssl({"pkey", "-in", f("mine.key"), "-out", f("enc.key"), "-aes256", "-passout", "pass:pw"}) &&
             Openssl({"pkey", "-in", f("mine.key"), "-outform", "DER", "-out", f("der.key")}) &&
             Openssl({"pkcs12", "-export", "-in", CertDir(home.path()) + "mine.pem", "-inkey", f("mine.key"), "-out",
                      f("mine.p12"), "-passout", "pass:"});
        // big.key is a valid PEM key followed by 64 KiB of '#'. The file therefore opens with a
        // real key, and its refusal can come only from its size.
        std::string big = ReadFile(f("other.key"));
        WriteFile(f("big.key"), big + std::string(64 * 1024, '#') + "\n", 0600);
        // cert-only.pem is a PEM file holding just the certificate, with no private key. These
        // files are written even when openssl failed, but ok still decides whether any test runs.
        WriteFile(f("cert-only.pem"), ReadFile(CertDir(home.path()) + "mine.pem"), 0600);
        if (!ok) why = "openssl could not make the key files";
    }
};

// Runs the tool with scratch as its working folder and returns its exit status and output.
RunResult Util(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KYVELUTIL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, Env::Get().scratch.path());
}

TEST(Kyvelutil, CommandLines) {
    Env& env = Env::Get();
    ASSERT_TRUE(env.ok) << env.why;
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* text;  // printed on standard output
    } rows[] = {
        {{}, 0, kUsage},
        {{"-Help"}, 0, kUsage},
        {{"-H", "x"}, 0, kUsage},
        {{"-H"}, 1, " Invalid option 'H' \n"},
        {{"-X"}, 1, "Invalid option -X \n"},  // the parser names no option character
        {{"-bogus"}, 1, "Invalid option -bogus \n"},
        {{"-K", env.f("mine.key")}, 1, kUsage},
        {{"-C", "mine"}, 1, kUsage},
        {{"-D"}, 1, " Invalid option 'D' \n"},
        {{"-D", "mine", "stray"}, 1, kUsage},
        {{"-D", "nothing-here"}, 0, "No key exist in gnome-keyring for certificate nothing-here\n"},
        {{"-K", env.f("missing.key"), "-C", "mine"}, 255, " Failed to add gnome keyring item "},
        {{"-K", env.f("enc.key"), "-C", "mine"}, 255, "the key is encrypted"},
        {{"-K", env.f("der.key"), "-C", "mine"}, 255, "holds no PEM private key"},
        {{"-K", env.f("mine.p12"), "-C", "mine"}, 255, "holds no PEM private key"},
        {{"-K", env.f("cert-only.pem"), "-C", "mine"}, 255, "holds no PEM private key"},
        {{"-K", env.f("big.key"), "-C", "big"}, 255, "larger than 64 KiB"},
        {{"-K", env.f("other.key"), "-C", "mine"}, 255, "does not match the certificate"},
        {{"-K", env.scratch.path(), "-C", "mine"}, 255, "not a regular file"},
    };
    // line joins the arguments so that a failure message shows which command line failed.
    for (const Row& r : rows) {
        std::string line;
        for (const std::string& a : r.args) line += " " + a;
        RunResult got = Util(r.args);
        EXPECT_EQ(r.status, got.status) << line << "\n" << got.out;
        EXPECT_NE(std::string::npos, got.out.find(r.text)) << line << "\n" << got.out;
    }
    // None of them left an item.
    EXPECT_TRUE(ItemCollections("mine").empty());
    // The big.key row used the name "big", so even a refused store must leave nothing under that
    // name.
    EXPECT_TRUE(ItemCollections("big").empty());
}

TEST(Kyvelutil, StoreReplacesAndDeleteRemoves) {
    Env& env = Env::Get();
    ASSERT_TRUE(env.ok) << env.why;
    const std::string login = "/org/freedesktop/secrets/collection/login";
    RunResult r = Util({"-K", env.f("mine.key"), "-C", "mine"});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Private Key added to gnome keyring successfully."));
    EXPECT_EQ(ReadFile(env.f("mine.key")), KeyInLogin("mine"));
    // Twice: still one item. A key without a certificate file is taken as it is.
    ASSERT_EQ(0, Util({"-privateKeyPath", env.f("mine.key"), "-publicKeyPath", "mine"}).status);
    ASSERT_EQ(0, Util({"-K", env.f("other.key"), "-C", "loose"}).status);
    EXPECT_EQ((std::vector<std::string>{login}), ItemCollections("mine"));
    // An older duplicate (as another writer may leave) goes when a new key is stored.
    ASSERT_EQ(PkKeyringResult::kOk, pk_keyring_store("loose", "x", 1));
    ASSERT_EQ(0, Util({"-K", env.f("other.key"), "-C", "loose"}).status);
    EXPECT_EQ((std::vector<std::string>{login}), ItemCollections("loose"));
    EXPECT_EQ(ReadFile(env.f("other.key")), KeyInLogin("loose"));

    // A refused key keeps the old one.
    EXPECT_EQ(255, Util({"-K", env.f("other.key"), "-C", "mine"}).status);
    EXPECT_EQ(ReadFile(env.f("mine.key")), KeyInLogin("mine"));

    // -D beside -K and -C is ignored; -D alone deletes.
    ASSERT_EQ(0, Util({"-K", env.f("mine.key"), "-C", "mine", "-D", "loose"}).status);
    EXPECT_FALSE(KeyInLogin("loose").empty());
    // -certificateName given alone ends in a deletion, as the message and the empty collections
    // checked below show.
    r = Util({"-certificateName", "loose"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find(" Successfully deleted the certificate(s)")) << r.out;
    EXPECT_TRUE(ItemCollections("loose").empty());
    EXPECT_EQ(ReadFile(env.f("mine.key")), KeyInLogin("mine"));
}

// Relies on "mine" having been stored by the previous test in this shared keyring, as the last
// check shows.
TEST(Kyvelutil, NoKeyringIs255ForEveryCommandLineThatParses) {
    Env& env = Env::Get();
    ASSERT_TRUE(env.ok) << env.why;
    const std::string home = "HOME=" + env.home.path();
    struct Row {
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {{}, 255}, {{"-D", "mine"}, 255}, {{"-K", env.f("mine.key"), "-C", "mine"}, 255}, {{"-Help"}, 0}, {{"-H"}, 1},
    };
    for (const Row& r : rows) {
        // env -i clears the environment and passes only HOME and a bus address naming "no-bus" in
        // scratch, which nothing here creates. No arguments gives 255, so the bare usage needs the
        // keyring while -Help does not.
        std::vector<std::string> argv = {"/usr/bin/env", "-i", home,
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + env.scratch.file("no-bus"), KYVELUTIL};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        RunResult got = RunProgram(argv, env.scratch.path());
        EXPECT_EQ(r.status, got.status) << got.out;
        if (r.status == 255) {
            EXPECT_NE(std::string::npos, got.out.find(" Can't communicate with gnome-keyring-daemon")) << got.out;
        }
    }
    EXPECT_EQ(ReadFile(env.f("mine.key")), KeyInLogin("mine"));
}

}  // namespace
