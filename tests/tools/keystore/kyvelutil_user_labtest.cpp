// kyvelutil as the lab's test user runs it, each case in a process of its own
// (a process keeps its first session bus): the keyring item a store leaves,
// a locked or missing "login", and a bus without a secret service.
// TIMEOUT: 1200
#include <grp.h>
#include <gtest/gtest.h>

#include <functional>

#include "kyvel_linux/ConnStore/PkKeyring.h"
#include "tests/connstore/CertEnv.h"
#include "tests/lab/Lab.h"

using namespace certenv;
using testpeers::ReadFile;
using testpeers::TempDir;

namespace {

const char* const kUsage =
    "\n Usage:\n\tkyvelutil -K <private key path> -C <certificate name>\n\tkyvelutil -D <certificate name>\n\tkyvelutil "
    "-H\n";

// fn runs as the lab's test user in her own home, as a desktop user runs
// the tool; it gets her home and a scratch folder of hers.
int AsUser(const std::function<void(const std::string& home, const std::string& scratch)>& fn) {
    lab::Lab::Options o;
    o.users = {"erin"};
    lab::Lab l(o);
    std::string err;
    if (!l.up(&err)) {
        ADD_FAILURE() << "lab: " << err;
        return 1;
    }
    const lab::Lab::User u = l.user("erin");
    EXPECT_NE(0u, u.uid);
    return l.runInClient(
        [&] {
            if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) return 2;
            setenv("HOME", u.home.c_str(), 1);
            TempDir scratch;
            fn(u.home, scratch.path());
            return 0;
        },
        240);
}

RunResult UtilIn(const std::string& scratch, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KYVELUTIL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, scratch);
}

bool MakeKey(const std::string& scratch, const std::string& file) {
    std::string out;
    return testpeers::Run({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-out", file},
                          &out, scratch) == 0;
}

// The item a store leaves, and the messages of the deletion that comes
// first; an earlier item made without libsecret's schema attribute is found
// and replaced.
void StoreLeavesOneItem(const std::string& home, const std::string& scratch) {
        KeyringSession keyring;
        ASSERT_TRUE(keyring.Start(home)) << keyring.errors();
        keyring.Enter();
        const std::string key = scratch + "/mine.key";
        ASSERT_TRUE(MakeKey(scratch, key));
        ASSERT_TRUE(StoreWithoutSchema("mine", "older key")) << keyring.errors();
        ASSERT_EQ(1u, Items("mine").size());
        // The keyring may file it under its generic type, never under ours.
        EXPECT_NE("org.gnome.keyring.PkStorage", Items("mine")[0].schema);
        EXPECT_EQ(PkKeyringResult::kOk, pk_keyring_exists("mine"));
        EXPECT_EQ("older key", KeyInLogin("mine"));

        struct Row {
            const char* name;
            const char* deletion;
        } rows[] = {
            {"mine", "Retrieved the keys successfully from gnome keyring \n Successfully deleted the certificate(s)\n"},
            {"fresh", "No key exist in gnome-keyring for certificate fresh\n"},
        };
        for (const Row& r : rows) {
            RunResult got = UtilIn(scratch, {"-K", key, "-C", r.name});
            EXPECT_EQ(0, got.status) << got.out << got.err;
            EXPECT_NE(std::string::npos,
                      got.out.find(std::string(r.deletion) + "Private Key added to gnome keyring successfully.\n"))
                << got.out;
            EXPECT_EQ("", got.err);
            std::vector<KeyItem> items = Items(r.name);
            ASSERT_EQ(1u, items.size()) << r.name;
            EXPECT_EQ("/org/freedesktop/secrets/collection/login", items[0].collection);
            EXPECT_EQ("Kyvel Service", items[0].label);
            EXPECT_EQ("org.gnome.keyring.PkStorage", items[0].schema);
            EXPECT_EQ((std::map<std::string, std::string>{{"owner", "kyvelsvc"}, {"key-name", r.name}}),
                      items[0].attributes);
            EXPECT_EQ(ReadFile(key), items[0].secret);
        }
}

TEST(KyvelutilAsUser, StoreLeavesOneItemOfTheKeyFormat) { EXPECT_EQ(0, AsUser(StoreLeavesOneItem)); }

// The number of calls of that member the monitor printed.
size_t Calls(const std::string& monitorOut, const std::string& member) {
    size_t n = 0;
    const std::string tag = "member=" + member + "\n";
    for (size_t p = monitorOut.find(tag); p != std::string::npos; p = monitorOut.find(tag, p + 1)) n++;
    return n;
}

// Makes a call the monitor sees and waits until it printed it: every call
// made before it has been printed too.
bool Marker(const std::string& monitorOut) {
    const size_t before = Calls(ReadFile(monitorOut), "GetId");
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool seen = false;
    for (long end = testpeers::NowMs() + 60000; !seen && testpeers::NowMs() < end;) {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_unref(r);
        for (int i = 0; i < 50 && !seen; i++) {
            seen = Calls(ReadFile(monitorOut), "GetId") > before;
            if (!seen) usleep(20000);
        }
    }
    g_object_unref(bus);
    return seen;
}

// A locked or missing "login": the usage asks for no unlock, and a deletion
// finds no key.
void LoginLockedOrMissing(const char* mode, const std::string& home, const std::string& scratch) {
            KeyringSession keyring;
            ASSERT_TRUE(keyring.Start(home, mode)) << keyring.errors();
            keyring.Enter();
            const std::string mon = scratch + "/monitor.out";
            testpeers::Process monitor;
            ASSERT_TRUE(monitor.Start({"/usr/bin/dbus-monitor", "--session", "type='method_call',member='Unlock'",
                                       "type='method_call',member='GetId'"},
                                      mon, scratch + "/monitor.err"));
            ASSERT_TRUE(Marker(mon)) << mode << ": the monitor never saw a call: " << ReadFile(scratch + "/monitor.err");
            RunResult got = UtilIn(scratch, {});
            EXPECT_EQ(0, got.status) << mode;
            EXPECT_EQ(std::string(kUsage), got.out) << mode;
            EXPECT_EQ("", got.err) << mode;
            ASSERT_TRUE(Marker(mon)) << mode;
            EXPECT_EQ(0u, Calls(ReadFile(mon), "Unlock")) << mode << ": the usage asked to unlock\n" << ReadFile(mon);

            got = UtilIn(scratch, {"-D", "mine"});
            EXPECT_EQ(0, got.status) << mode;
            EXPECT_EQ("No key exist in gnome-keyring for certificate mine\n", got.out) << mode;
}

TEST(KyvelutilAsUser, LoginLockedOrMissing) {
    for (const char* mode : {"locked", "missing"})
        EXPECT_EQ(0, AsUser([&](const std::string& home, const std::string& scratch) {
            LoginLockedOrMissing(mode, home, scratch);
        })) << mode;
}

// A bus without a secret service, and no bus at all: the tool says so, on
// standard output only, for every command line that parses.
void NoSecretService(const std::string& home, const std::string& scratch) {
        testpeers::Process bus;
        ASSERT_TRUE(bus.Start({"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                               "--config-file=" + testpeers::SourceDir() + "/tests/tools/keystore/no_secrets_bus.conf"},
                              scratch + "/bus.out", scratch + "/bus.err"));
        std::string address;
        ASSERT_TRUE(bus.WaitForLine("unix:", &address, 60000)) << ReadFile(scratch + "/bus.err");
        const std::string key = scratch + "/mine.key";
        ASSERT_TRUE(MakeKey(scratch, key));
        for (const std::string& addr : {address, "unix:path=" + scratch + "/no-bus"}) {
            for (const std::vector<std::string>& args :
                 std::vector<std::vector<std::string>>{{}, {"-D", "mine"}, {"-K", key, "-C", "mine"}}) {
                std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + home,
                                                 "DBUS_SESSION_BUS_ADDRESS=" + addr, KYVELUTIL};
                argv.insert(argv.end(), args.begin(), args.end());
                RunResult got = RunProgram(argv, scratch);
                EXPECT_EQ(255, got.status) << addr << " " << args.size();
                EXPECT_EQ(" Can't communicate with gnome-keyring-daemon\n", got.out) << addr;
                EXPECT_EQ("", got.err) << addr << " " << args.size();
            }
        }
}

TEST(KyvelutilAsUser, NoSecretService) { EXPECT_EQ(0, AsUser(NoSecretService)); }

}  // namespace
