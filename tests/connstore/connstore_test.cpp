// The connection store: line format, rewrites that lose nothing, hostile
// files at the store's path, and rewrites cut short by a kill.
// TIMEOUT: 300
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "tests/lab/KillAtCall.h"
#include "tests/pki/TestPeers.h"

using testpeers::LogCapture;
using testpeers::ReadFile;
using testpeers::TempDir;
using testpeers::WriteFile;

namespace {

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Get().Clear();
        setenv("HOME", home.path().c_str(), 1);
        mkdir((home.path() + "/.kyvel_secure").c_str(), 0700);
        mkdir((home.path() + "/.kyvel_secure/kyvel").c_str(), 0700);
        path = get_connection_store_file_path();
    }
    std::vector<std::string> Names() {
        std::vector<json_t*> elems;
        EXPECT_EQ(0, get_json_elements_for_connections(elems));
        std::vector<std::string> names;
        for (json_t* e : elems) {
            const char* n = json_string_value(json_object_get(e, "connName"));
            names.push_back(n ? n : "(none)");
        }
        cleanup_json_elements(elems);
        EXPECT_TRUE(elems.empty());
        return names;
    }
    TempDir home;
    std::string path;
};

TEST_F(Store, PathKeepsTheDoubledSlashAndFallsBackToThePasswordHome) {
    EXPECT_EQ(home.path() + "/.kyvel_secure/kyvel//.kyvel_Connections.txt", path);
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(nullptr, pw);
    const std::string expect = std::string(pw->pw_dir) + "/.kyvel_secure/kyvel//.kyvel_Connections.txt";
    setenv("HOME", "relative/home", 1);
    EXPECT_EQ(expect, get_connection_store_file_path());
    unsetenv("HOME");
    EXPECT_EQ(expect, get_connection_store_file_path());
    setenv("HOME", "", 1);
    EXPECT_EQ(expect, get_connection_store_file_path());
}

TEST_F(Store, ReadersSkipLinesThatLackAFieldOrDoNotParse) {
    std::string longName(3000, 'x');
    const std::string longLine =
        "{\"connName\": \"" + longName + "\", \"baseUrl\": \"https://l/\", \"preferredCert\": \"lc\"}\n";
    WriteFile(path,
              "{\"connName\": \"a\", \"baseUrl\": \"https://a/\"}\n"
              "{\"connName\": \"nourl\"}\n"
              "{\"connName\": \"broken\", \"baseUrl\": \n"
              + longLine +
              "[\"connName\", \"baseUrl\"]\n"
              "{\"connName\": 7, \"baseUrl\": \"https://n/\", \"preferredCert\": \"seven\"}\n"
              "{\"connName\": \"last\", \"baseUrl\": \"https://z/\", \"preferredCert\": \"zc\"}",
              0600);
    EXPECT_EQ((std::vector<std::string>{"a", longName, "(none)", "last"}), Names());
    std::string log = LogCapture::Get().Text();
    EXPECT_NE(std::string::npos, log.find("Invalid line found in the kyvel_connections.txt baseUrl")) << log;
    EXPECT_NE(std::string::npos, log.find("Unable to load Json Parser")) << log;

    // Lines come back whole with their line feed; the last one without.
    FILE* fp = open_connection_store_for_read();
    ASSERT_NE(nullptr, fp);
    std::string line;
    std::vector<unsigned> lens;
    while (unsigned n = read_next_line_from_fp(fp, line)) lens.push_back(n);
    fclose(fp);
    ASSERT_EQ(6u, lens.size());
    EXPECT_EQ(longLine.size(), lens[2]);

    char cert[1024] = "unchanged";
    get_default_cert_for_connection("7", cert);
    EXPECT_STREQ("unchanged", cert);  // a number never matches
    get_default_cert_for_connection("nobody", cert);
    EXPECT_STREQ("unchanged", cert);
    get_default_cert_for_connection(longName.c_str(), cert);
    EXPECT_STREQ("lc", cert);
    get_default_cert_for_connection("last", cert);
    EXPECT_STREQ("zc", cert);
}

TEST_F(Store, RewriteKeepsEveryLineAndItsOrder) {
    std::string text;
    const std::string kept1 = "{\"connName\": \"nourl\", \"other\": 1}";
    const std::string kept2 = "not json at all, but connName and baseUrl";
    // Well over the 1024 entries a fixed table would hold.
    for (int i = 0; i < 1500; i++) {
        if (i == 3) text += kept1 + "\n";
        if (i == 1400) text += kept2 + "\n";
        text += "{\"connName\":\"c" + std::to_string(i) + "\",\"baseUrl\":\"https://g/\",\"extra\":[1,2]}\n";
    }
    WriteFile(path, text, 0600);
    ASSERT_TRUE(update_connection_store_with_preferred_cert("c1499", "mycert"));
    std::string after = ReadFile(path);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < after.size()) {
        size_t nl = after.find('\n', pos);
        ASSERT_NE(std::string::npos, nl);
        lines.push_back(after.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(1502u, lines.size());
    EXPECT_EQ(kept1, lines[3]);
    EXPECT_EQ(kept2, lines[1401]);
    EXPECT_EQ("{\"connName\": \"c0\", \"baseUrl\": \"https://g/\", \"extra\": [1, 2]}", lines[0]);
    EXPECT_EQ("{\"connName\": \"c1499\", \"baseUrl\": \"https://g/\", \"extra\": [1, 2], \"preferredCert\": \"mycert\"}",
              lines[1501]);
    char cert[1024] = "";
    get_default_cert_for_connection("c1499", cert);
    EXPECT_STREQ("mycert", cert);
    ASSERT_TRUE(update_connection_store_with_preferred_cert("c1499", ""));
    get_default_cert_for_connection("c1499", cert);
    EXPECT_STREQ("", cert);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(Store, PageWritesStartAppendAndRefuseWhatIsNotOneObjectOnOneLine) {
    // A missing store: the update makes an empty one.
    ASSERT_TRUE(update_connection_store_with_preferred_cert("x", "y"));
    EXPECT_EQ("", ReadFile(path));
    const std::string a = "{\"connName\":\"a\",\"baseUrl\":\"https://a/\",\"page\":true}";
    const std::string b = "{\"connName\":\"b\",\"baseUrl\":\"https://b/\"}";
    ASSERT_TRUE(write_connection_to_store("y", a.c_str()));
    ASSERT_TRUE(write_connection_to_store("n", b.c_str()));
    EXPECT_EQ(a + "\n" + b + "\n", ReadFile(path));  // the page's text unchanged
    struct {
        const char* details;
        const char* why;
    } refused[] = {
        {"{\"connName\":\"c\",\n\"baseUrl\":\"https://c/\"}", "not one line"},
        {"{\"connName\":\"c\",\"baseUrl\":\"https://c/\"}\r", "not one line"},
        {"{\"connName\":\"c\",\"baseUrl\":\"https://c/\"}\n{\"connName\":\"d\",\"baseUrl\":\"x\"}", "not one line"},
        {"[\"connName\",\"baseUrl\"]", "not one JSON object"},
        {"{\"connName\":\"c\",\"baseUrl\":", "not one JSON object"},
    };
    for (const auto& r : refused) {
        std::string err;
        EXPECT_FALSE(write_connection_to_store("n", r.details, &err)) << r.details;
        EXPECT_NE(std::string::npos, err.find(r.why)) << err;
        EXPECT_FALSE(write_connection_to_store("y", r.details)) << r.details;
        EXPECT_EQ(a + "\n" + b + "\n", ReadFile(path));
    }
    ASSERT_TRUE(write_connection_to_store("y", ""));
    EXPECT_EQ("", ReadFile(path));
    // An appended line never joins a last line that lacks its line feed.
    WriteFile(path, a, 0600);
    ASSERT_TRUE(write_connection_to_store("n", b.c_str()));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Names());
}

// What a hostile store does to every function, run as a user other than root
// so that no right of root's hides a followed link.
TEST_F(Store, LinksAndFifosAreLeftAndAnOversizeStoreIsReplacedOnlyByThePage) {
    const uid_t user = geteuid() == 0 ? 65534 : geteuid();
    const std::string target = home.file("target");
    const std::string entry = "{\"connName\":\"t\",\"baseUrl\":\"https://t/\",\"preferredCert\":\"old\"}\n";
    const std::string huge = entry + std::string(CONN_STORE_MAX_SIZE, ' ') + "\n";
    WriteFile(target, entry, 0600);
    if (geteuid() == 0) {
        for (const std::string& p : {home.path(), home.path() + "/.kyvel_secure",
                                     home.path() + "/.kyvel_secure/kyvel", target})
            ASSERT_EQ(0, chown(p.c_str(), user, user));
    }
    const std::string x = "{\"connName\":\"x\",\"baseUrl\":\"https://x/\"}";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::function<bool()> after;
        int acted;  // bits of the functions that may act on it
    } cases[] = {
        {"link", [&] { ASSERT_EQ(0, symlink(target.c_str(), path.c_str())); },
         [&] {
             char buf[4096];
             ssize_t n = readlink(path.c_str(), buf, sizeof buf);
             return n > 0 && std::string(buf, size_t(n)) == target && ReadFile(target) == entry;
         },
         0},
        {"fifo", [&] { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); },
         [&] {
             struct stat st;
             return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
         },
         0},
        // Nothing reads it, so the page's new store replaces it; the old one
        // is kept beside it.
        {"oversize", [&] { WriteFile(path, huge, 0600); },
         [&] { return ReadFile(path + ".oversize") == huge && ReadFile(path) == x + "\n" + x + "\n"; }, 8 | 16},
    };
    for (Case& c : cases) {
        unlink(path.c_str());
        c.plant();
        if (geteuid() == 0) lchown(path.c_str(), user, user);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(10);
            int rc = 0;
            char cert[1024] = "before";
            get_default_cert_for_connection("t", cert);
            if (strcmp(cert, "before") != 0) rc |= 1;
            std::vector<json_t*> elems;
            get_json_elements_for_connections(elems);
            if (!elems.empty()) rc |= 2;
            cleanup_json_elements(elems);
            if (update_connection_store_with_preferred_cert("t", "new")) rc |= 4;
            if (write_connection_to_store("y", x.c_str())) rc |= 8;
            if (write_connection_to_store("n", x.c_str())) rc |= 16;
            _exit(rc);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(c.acted, WEXITSTATUS(status)) << c.what << ": bits of the functions that acted on it";
        EXPECT_TRUE(c.after()) << c.what;
    }
    unlink(path.c_str());
}

// A NUL byte ends no line: the readers split lines where the rewrite does.
// No JSON text holds one, so such a line is read as no connection (not as
// what comes before the NUL) and a rewrite keeps it byte for byte.
TEST_F(Store, ANulByteHidesNoOtherLine) {
    using namespace std::string_literals;
    const std::string next = "{\"connName\":\"next\",\"baseUrl\":\"https://n/\",\"preferredCert\":\"nc\"}\n";
    struct Case {
        const char* what;
        std::string line;
    } cases[] = {
        {"after the object", "{\"connName\":\"a\",\"baseUrl\":\"https://a/\"}\0tail\n"s},
        {"between two objects",
         "{\"connName\":\"b\",\"baseUrl\":\"https://b/\"}\0{\"connName\":\"c\",\"baseUrl\":\"https://c/\"}\n"s},
        {"inside the object", "{\"connName\":\"a\",\"baseUrl\":\"https://a\0/\"}\n"s},
    };
    for (const Case& c : cases) {
        WriteFile(path, c.line + next, 0600);
        EXPECT_EQ(std::vector<std::string>{"next"}, Names()) << c.what;
        // What the page's table reads line by line.
        FILE* fp = open_connection_store_for_read();
        ASSERT_NE(nullptr, fp);
        std::string line;
        std::vector<std::string> lines;
        while (read_next_line_from_fp(fp, line) > 0) lines.push_back(line);
        fclose(fp);
        EXPECT_EQ(std::vector<std::string>{next}, lines) << c.what;
        char cert[1024] = "";
        get_default_cert_for_connection("next", cert);
        EXPECT_STREQ("nc", cert) << c.what;
        for (const char* name : {"a", "b", "c"}) {
            char none[1024] = "none";
            get_default_cert_for_connection(name, none);
            EXPECT_STREQ("none", none) << c.what << " " << name;
        }
        ASSERT_TRUE(update_connection_store_with_preferred_cert("next", "new")) << c.what;
        ASSERT_TRUE(update_connection_store_with_preferred_cert("b", "new")) << c.what;
        EXPECT_EQ(c.line + "{\"connName\": \"next\", \"baseUrl\": \"https://n/\", \"preferredCert\": \"new\"}\n",
                  ReadFile(path))
            << c.what;
        get_default_cert_for_connection("next", cert);
        EXPECT_STREQ("new", cert) << c.what;
    }
}

// Each oversize store the page replaces is kept under a name of its own; no
// earlier one, nor anything else at a candidate name, is replaced.
TEST_F(Store, EveryOversizeStoreIsKept) {
    const std::string x = "{\"connName\":\"x\",\"baseUrl\":\"https://x/\"}";
    auto huge = [](char fill) {
        return "{\"connName\":\"t\",\"baseUrl\":\"https://t/\"}\n" + std::string(CONN_STORE_MAX_SIZE, fill) + "\n";
    };
    const std::string target = home.file("target");
    WriteFile(target, "keep", 0600);
    ASSERT_EQ(0, symlink(target.c_str(), (path + ".oversize.2").c_str()));
    const char fills[] = {'1', '2', '3', '4'};
    // Where each store goes: the link at ".oversize.2" is passed over.
    const char* const kept[] = {".oversize", ".oversize.1", ".oversize.3", ".oversize.4"};
    for (int i = 0; i < 4; i++) {
        WriteFile(path, huge(fills[i]), 0600);
        ASSERT_TRUE(write_connection_to_store("y", x.c_str())) << i;
        EXPECT_EQ(x + "\n", ReadFile(path)) << i;
        for (int j = 0; j <= i; j++) {
            std::string now = ReadFile(path + kept[j]);
            EXPECT_TRUE(now == huge(fills[j])) << "after save " << i << ", " << kept[j] << " holds " << now.size()
                                               << " bytes, not store " << j;
        }
    }
    char buf[4096];
    ssize_t n = readlink((path + ".oversize.2").c_str(), buf, sizeof buf);
    EXPECT_EQ(target, std::string(buf, size_t(std::max<ssize_t>(n, 0))));
    EXPECT_EQ("keep", ReadFile(target));
    EXPECT_NE(std::string::npos, LogCapture::Get().Text().find("it is kept as " + path + ".oversize.4"))
        << LogCapture::Get().Text();
}

// A store that cannot be listed is said in words for the user: what lies at
// its path; a save that sets an oversize one aside says where it now is.
TEST_F(Store, WhatCannotBeListedIsSaid) {
    const std::string shown = home.path() + "/.kyvel_secure/kyvel/.kyvel_Connections.txt";
    const std::string huge = "{\"connName\":\"t\",\"baseUrl\":\"https://t/\"}\n" + std::string(CONN_STORE_MAX_SIZE, ' ');
    const char* const cannotChange = ": no connection is shown, and the list cannot be changed until it is moved away.";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string said;
    } cases[] = {
        {"link", [&] { ASSERT_EQ(0, symlink(home.file("target").c_str(), path.c_str())); },
         "The connections file " + shown + " is a link, not a regular file" + cannotChange},
        {"folder", [&] { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); },
         "The connections file " + shown + " is a folder, not a regular file" + cannotChange},
        {"fifo", [&] { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); },
         "The connections file " + shown + " is not a regular file" + cannotChange},
        {"oversize", [&] { WriteFile(path, huge, 0600); },
         "The connections file " + shown + " is too large to read (" + std::to_string(huge.size()) +
             " bytes, over 1048576): none of its connections is shown. The next change of the list sets it aside, "
             "unchanged, and starts a new list."},
    };
    for (Case& c : cases) {
        rmdir(path.c_str());
        unlink(path.c_str());
        c.plant();
        std::vector<StoreConnection> conns;
        std::string said;
        EXPECT_FALSE(get_store_connections(conns, &said)) << c.what;
        EXPECT_TRUE(conns.empty()) << c.what;
        EXPECT_EQ(c.said, said) << c.what;
    }
    // Set aside by a page's save (the store now oversize), then by a new store.
    const std::string x = "{\"connName\":\"x\",\"baseUrl\":\"https://x/\"}";
    std::string aside;
    ASSERT_TRUE(save_connection_list(("[{\"op\":\"add\",\"conn\":" + x + "}]").c_str(), nullptr, &aside));
    EXPECT_EQ("The connections file was too large to read (over 1048576 bytes): it is kept, unchanged, as " + shown +
                  ".oversize. The list holds only what was saved since.",
              aside);
    WriteFile(path, huge, 0600);
    aside.clear();
    ASSERT_TRUE(write_connection_to_store("y", x.c_str(), nullptr, &aside));
    EXPECT_NE(std::string::npos, aside.find("as " + shown + ".oversize.1.")) << aside;
    // Nothing set aside, nothing said.
    aside.clear();
    ASSERT_TRUE(write_connection_to_store("n", x.c_str(), nullptr, &aside));
    EXPECT_EQ("", aside);
    EXPECT_EQ(huge, ReadFile(path + ".oversize.1"));
}

// Changes take the lock through a file that is neither a link nor a FIFO; one
// planted there refuses every change and is left as it is.
TEST_F(Store, AChangeRefusesALinkOrFifoAsItsLock) {
    const std::string lock = path.substr(0, path.rfind('/') + 1) + ".kyvel_Connections.lock";
    const std::string a = "{\"connName\":\"a\",\"baseUrl\":\"https://a/\"}";
    const std::string target = home.file("target");
    WriteFile(path, a + "\n", 0600);
    WriteFile(target, "keep", 0600);
    for (int kind = 0; kind < 3; kind++) {
        unlink(lock.c_str());
        int planted = kind == 0   ? symlink(target.c_str(), lock.c_str())
                      : kind == 1 ? symlink(home.file("nothing").c_str(), lock.c_str())
                                  : mkfifo(lock.c_str(), 0600);
        ASSERT_EQ(0, planted) << kind;
        std::string err;
        EXPECT_FALSE(write_connection_to_store("n", a.c_str(), &err)) << kind;
        EXPECT_EQ("Cannot change the connection list: its lock file is not a regular file", err);
        EXPECT_FALSE(write_connection_to_store("y", a.c_str())) << kind;
        EXPECT_FALSE(update_connection_store_with_preferred_cert("a", "c")) << kind;
        EXPECT_EQ(a + "\n", ReadFile(path)) << kind;
        EXPECT_EQ("keep", ReadFile(target)) << kind;
        struct stat st;
        EXPECT_NE(0, stat(home.file("nothing").c_str(), &st)) << "a dangling link was followed";
    }
    unlink(lock.c_str());
    EXPECT_TRUE(write_connection_to_store("n", a.c_str()));
    EXPECT_EQ(a + "\n" + a + "\n", ReadFile(path));
}

// The store's connection lines as the page is shown them: name and identity.
std::vector<std::pair<std::string, std::string>> Shown() {
    std::vector<StoreConnection> conns;
    EXPECT_TRUE(get_store_connections(conns));
    std::vector<std::pair<std::string, std::string>> out;
    for (const StoreConnection& c : conns)
        out.emplace_back(json_string_value(json_object_get(c.conn, "connName")), c.id);
    cleanup_store_connections(conns);
    return out;
}

std::string RemoveOp(const std::string& id) { return "{\"op\":\"remove\",\"line\":\"" + id + "\"}"; }
std::string AddOp(const std::string& conn) { return "{\"op\":\"add\",\"conn\":" + conn + "}"; }
std::string ChangeOp(const std::string& id, const std::string& conn) {
    return "{\"op\":\"change\",\"line\":\"" + id + "\",\"conn\":" + conn + "}";
}

// The page's changes as one change of the store: exactly the lines it names
// (by their identity, not by name) are removed or changed and new ones added
// at the end; every other line stays byte for byte where it stood, the
// members the page does not send and the store's preferred certificate kept.
TEST_F(Store, APageSaveChangesOnlyTheLinesItNames) {
    using namespace std::string_literals;
    const std::string lab = "{\"connName\": \"lab\", \"baseUrl\": \"https://lab/\", \"preferredCert\": \"mycert\"}";
    const std::string typo = "{\"connName\": \"typo\", \"baseUrl\": \"https://t/\",}";
    const std::string office = "{\"connName\":\"office\",\"baseUrl\":\"https://o/\",\"extra\":[1]}";
    const std::string note = "# the office one is for Mondays";
    const std::string nul = "{\"connName\":\"n\",\"baseUrl\":\"https://n\0/\"}"s;
    const std::string dup = "{\"connName\":\"lab\",\"baseUrl\":\"https://lab2/\"}";
    const std::string store = lab + "\n" + typo + "\n" + office + "\n" + note + "\n" + nul + "\n" + dup + "\n";
    auto conn = [](const char* name, const char* url, const char* cert = nullptr) {
        return std::string("{\"connName\":\"") + name + "\",\"baseUrl\":\"" + url + "\"" +
               (cert ? std::string(",\"preferredCert\":\"") + cert + "\"" : "") + "}";
    };
    WriteFile(path, store, 0600);
    const auto shown = Shown();
    ASSERT_EQ(3u, shown.size());
    EXPECT_EQ("lab", shown[0].first);
    EXPECT_EQ("office", shown[1].first);
    EXPECT_EQ("lab", shown[2].first);
    const std::string idLab = shown[0].second, idOffice = shown[1].second, idDup = shown[2].second;
    EXPECT_NE(idLab, idDup);
    struct Case {
        const char* what;
        std::string changes;
        std::string after;
    } cases[] = {
        {"remove office", "[" + RemoveOp(idOffice) + "]", lab + "\n" + typo + "\n" + note + "\n" + nul + "\n" + dup + "\n"},
        {"remove the first lab", "[" + RemoveOp(idLab) + "]",
         typo + "\n" + office + "\n" + note + "\n" + nul + "\n" + dup + "\n"},
        {"remove the second lab", "[" + RemoveOp(idDup) + "]",
         lab + "\n" + typo + "\n" + office + "\n" + note + "\n" + nul + "\n"},
        {"remove both labs, add one of that name",
         "[" + RemoveOp(idLab) + "," + RemoveOp(idDup) + "," + AddOp(conn("lab", "https://lab3/")) + "]",
         typo + "\n" + office + "\n" + note + "\n" + nul + "\n" +
             "{\"connName\": \"lab\", \"baseUrl\": \"https://lab3/\", \"preferredCert\": \"\"}\n"},
        {"add one of a name already there", "[" + AddOp(conn("lab", "https://lab3/", "stale")) + "]",
         store + "{\"connName\": \"lab\", \"baseUrl\": \"https://lab3/\", \"preferredCert\": \"\"}\n"},
        {"change office's URL", "[" + ChangeOp(idOffice, conn("office", "https://o2/")) + "]",
         lab + "\n" + typo + "\n" + "{\"connName\": \"office\", \"baseUrl\": \"https://o2/\", \"extra\": [1]}\n" +
             note + "\n" + nul + "\n" + dup + "\n"},
        {"change the second lab only", "[" + ChangeOp(idDup, conn("lab", "https://lab9/")) + "]",
         lab + "\n" + typo + "\n" + office + "\n" + note + "\n" + nul + "\n" +
             "{\"connName\": \"lab\", \"baseUrl\": \"https://lab9/\"}\n"},
        {"a change of nothing but the certificate keeps the line", "[" + ChangeOp(idLab, conn("lab", "https://lab/", "")) + "]",
         store},
        {"no changes", "[]", store},
    };
    for (const Case& c : cases) {
        WriteFile(path, store, 0600);
        std::string err;
        ASSERT_TRUE(save_connection_list(c.changes.c_str(), &err)) << c.what << ": " << err;
        EXPECT_EQ(c.after, ReadFile(path)) << c.what;
    }

    // Lines of the same text are told apart by their number among them.
    WriteFile(path, office + "\n" + office + "\n", 0600);
    const auto twins = Shown();
    ASSERT_EQ(2u, twins.size());
    EXPECT_NE(twins[0].second, twins[1].second);
    ASSERT_TRUE(save_connection_list(("[" + RemoveOp(twins[1].second) + "]").c_str()));
    EXPECT_EQ(office + "\n", ReadFile(path));

    // Changes that are not the page's refuse the whole save.
    for (const std::string& bad :
         {"{}"s, "["s, "[\"a\"]"s, "[{\"op\":\"add\"}]"s, "[{\"op\":\"remove\"}]"s,
          "[{\"op\":\"drop\",\"line\":\"" + idOffice + "\"}]", "[" + AddOp("{\"connName\":\"a\"}") + "]",
          "[" + ChangeOp(idOffice, "{\"connName\":1,\"baseUrl\":\"x\"}") + "]",
          "[" + AddOp(conn("a", "https://a/")) + ",{\"op\":\"remove\",\"line\":7}]"}) {
        WriteFile(path, store, 0600);
        std::string err;
        EXPECT_FALSE(save_connection_list(bad.c_str(), &err)) << bad;
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(store, ReadFile(path)) << bad;
    }
    // An oversize store is kept beside, whole.
    const std::string huge = office + "\n" + std::string(CONN_STORE_MAX_SIZE, ' ') + "\n";
    WriteFile(path, huge, 0600);
    ASSERT_TRUE(save_connection_list(("[" + AddOp(conn("lab", "https://lab/")) + "]").c_str()));
    EXPECT_EQ(huge, ReadFile(path + ".oversize"));
    EXPECT_EQ(std::vector<std::string>{"lab"}, Names());
}

// What another program wrote after the page read the store is never lost:
// a line added stays, and a save naming a line that was changed or removed
// meanwhile is refused whole, saying so.
TEST_F(Store, APageSaveLosesNothingAnotherProgramWrote) {
    const std::string a = "{\"connName\":\"a\",\"baseUrl\":\"https://a/\"}";
    const std::string b = "{\"connName\":\"b\",\"baseUrl\":\"https://b/\"}";
    const std::string cli = "{\"connName\":\"cli\",\"baseUrl\":\"https://cli/\"}";
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        bool saved;
        std::string after;
    } cases[] = {
        {"a connection added", [&] { ASSERT_TRUE(write_connection_to_store("n", cli.c_str())); }, true,
         a + "\n" + cli + "\n"},
        {"the removed line changed",
         [&] { ASSERT_TRUE(update_connection_store_with_preferred_cert("b", "mycert")); }, false,
         "{\"connName\": \"a\", \"baseUrl\": \"https://a/\"}\n"
         "{\"connName\": \"b\", \"baseUrl\": \"https://b/\", \"preferredCert\": \"mycert\"}\n"},
        {"the removed line removed", [&] { ASSERT_TRUE(write_connection_to_store("y", a.c_str())); }, false, a + "\n"},
        {"a line put ahead of it", [&] { WriteFile(path, cli + "\n" + a + "\n" + b + "\n", 0600); }, true,
         cli + "\n" + a + "\n"},
    };
    for (const Case& c : cases) {
        WriteFile(path, a + "\n" + b + "\n", 0600);
        const auto shown = Shown();
        ASSERT_EQ(2u, shown.size());
        c.meanwhile();
        std::string err;
        EXPECT_EQ(c.saved, save_connection_list(("[" + RemoveOp(shown[1].second) + "]").c_str(), &err))
            << c.what << ": " << err;
        if (!c.saved) {
            EXPECT_EQ(conn_store_changed_text, err) << c.what;
        }
        EXPECT_EQ(c.after, ReadFile(path)) << c.what;
    }
}

// A store near its limit, of lines the program reads: one is removed and
// every other stays byte for byte.
TEST_F(Store, AFullStoreCanBeChanged) {
    std::string text;
    for (int i = 0; text.size() < CONN_STORE_MAX_SIZE - 9000; i++)
        text += "{\"connName\":\"c" + std::to_string(i) + "\",\"baseUrl\":\"https://gw.example/" +
                std::string(1000, 'p') + "\"}\n";
    WriteFile(path, text, 0600);
    const auto shown = Shown();
    ASSERT_GT(shown.size(), 900u);
    size_t first = text.find('\n') + 1;
    std::string err;
    ASSERT_TRUE(save_connection_list(("[" + RemoveOp(shown[0].second) + "]").c_str(), &err)) << err;
    EXPECT_EQ(text.substr(first), ReadFile(path));
}

// Each failure of a change says what failed, to the caller and so to the page.
TEST_F(Store, AFailedChangeSaysWhatFailed) {
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    const std::string lock = dir + ".kyvel_Connections.lock";
    const std::string a = "{\"connName\":\"a\",\"baseUrl\":\"https://a/\"}";
    const std::string list = "[" + AddOp(a) + "]";
    struct Case {
        const char* what;
        std::function<void()> plant, undo;
        const char* text;
    } cases[] = {
        {"lock is a folder", [&] { mkdir(lock.c_str(), 0700); }, [&] { rmdir(lock.c_str()); },
         "Cannot change the connection list: its lock file is not a regular file"},
        {"store is a FIFO", [&] { unlink(path.c_str()), mkfifo(path.c_str(), 0600); }, [&] { unlink(path.c_str()); },
         "Cannot change the connection list: the connections file is not a regular file"},
        {"store is a folder", [&] { unlink(path.c_str()), mkdir(path.c_str(), 0700); }, [&] { rmdir(path.c_str()); },
         "Cannot change the connection list: the connections file is not a regular file"},
        {"too large", [&] { WriteFile(path, "# " + std::string(CONN_STORE_MAX_SIZE - 40, 'x') + "\n", 0600); },
         [&] { unlink(path.c_str()); }, "Cannot save the connection list: it would be larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        c.plant();
        std::string err1, err2, err3;
        EXPECT_FALSE(save_connection_list(list.c_str(), &err1)) << c.what;
        EXPECT_EQ(c.text, err1) << c.what;
        EXPECT_FALSE(write_connection_to_store("n", (a + std::string(200, ' ')).c_str(), &err2)) << c.what;
        EXPECT_EQ(c.text, err2) << c.what;
        if (std::string(c.what) != "too large") {
            EXPECT_FALSE(update_connection_store_with_preferred_cert("a", "c", &err3)) << c.what;
            EXPECT_EQ(c.text, err3) << c.what;
        }
        c.undo();
    }
}

// A lock held elsewhere makes a change give up after a bounded wait, saying
// the list is busy and changing nothing; once free, changes go through.
TEST_F(Store, ABusyLockIsToldAndLosesNothing) {
    const std::string lock = path.substr(0, path.rfind('/') + 1) + ".kyvel_Connections.lock";
    const std::string a = "{\"connName\":\"a\",\"baseUrl\":\"https://a/\"}";
    const std::string b = "{\"connName\":\"b\",\"baseUrl\":\"https://b/\"}";
    WriteFile(path, a + "\n", 0600);
    int held = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    // In a child: a change that waits without end must not hang the test.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(120);
        std::string e1, e2, e3;
        int rc = 0;
        if (save_connection_list(("[" + AddOp(b) + "]").c_str(), &e1)) rc |= 1;
        if (write_connection_to_store("n", b.c_str(), &e2)) rc |= 2;
        if (update_connection_store_with_preferred_cert("a", "c", &e3)) rc |= 4;
        const char* busy = "The connection list is busy: another program is changing it. Nothing was saved; try again.";
        if (e1 != busy || e2 != busy || e3 != busy) rc |= 8;
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(a + "\n", ReadFile(path));
    close(held);
    std::string err;
    EXPECT_TRUE(save_connection_list(("[" + AddOp(b) + "]").c_str(), &err)) << err;
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Names());
}

// Changes made together (as a closing window makes those not yet saved):
// each is made to the store the ones before it left, its lines named as the
// page names them after the changes before; one refused is left out and
// said, the others made, in one rewrite. With the lock held past the wait,
// none is made and each says why.
TEST_F(Store, ChangesMadeTogetherFollowOneAnother) {
    auto conn = [](const char* name) {
        return std::string("{\"connName\":\"") + name + "\",\"baseUrl\":\"https://" + name + "/\"}";
    };
    const std::string a = conn("a");
    WriteFile(path, a + "\n" + a + "\n" + conn("b") + "\n" + conn("c") + "\n", 0600);
    const auto shown = Shown();
    ASSERT_EQ(4u, shown.size());
    // The page removes the first "a"; its second is then named as the first was.
    std::vector<ConnStoreChange> changes = {
        {ConnStoreChange::kList, "[" + RemoveOp(shown[0].second) + "]"},
        {ConnStoreChange::kList, "[" + RemoveOp(shown[0].second) + "]"},
        {ConnStoreChange::kList, "[" + RemoveOp(shown[1].second) + "]"},
        {ConnStoreChange::kLine, "n", conn("d")},
        {ConnStoreChange::kPreferredCert, "b", "mine"},
        {ConnStoreChange::kList, "[" + AddOp(conn("e")) + "]"},
        {ConnStoreChange::kLine, "n", "not json"},
    };
    EXPECT_FALSE(apply_connection_store_changes(changes, conn_store_lock_wait_ms));
    const bool kept[] = {true, true, false, true, true, true, false};
    for (size_t i = 0; i < changes.size(); i++) EXPECT_EQ(kept[i], changes[i].kept) << i << ": " << changes[i].error;
    EXPECT_EQ(conn_store_changed_text, changes[2].error);
    EXPECT_EQ("Connection details are not one JSON object", changes[6].error);
    EXPECT_EQ(
        "{\"connName\": \"b\", \"baseUrl\": \"https://b/\", \"preferredCert\": \"mine\"}\n"
        "{\"connName\": \"c\", \"baseUrl\": \"https://c/\"}\n"
        "{\"connName\": \"d\", \"baseUrl\": \"https://d/\"}\n"
        "{\"connName\": \"e\", \"baseUrl\": \"https://e/\", \"preferredCert\": \"\"}\n",
        ReadFile(path));

    const std::string before = ReadFile(path);
    const std::string lock = path.substr(0, path.rfind('/') + 1) + ".kyvel_Connections.lock";
    int held = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    std::vector<ConnStoreChange> busy = {{ConnStoreChange::kList, "[" + AddOp(conn("f")) + "]"},
                                         {ConnStoreChange::kLine, "n", conn("g")}};
    // (No time left to wait: one try.)
    EXPECT_FALSE(apply_connection_store_changes(busy, 0));
    for (const ConnStoreChange& c : busy) {
        EXPECT_FALSE(c.kept);
        EXPECT_EQ("The connection list is busy: another program is changing it. Nothing was saved; try again.", c.error);
    }
    close(held);
    EXPECT_EQ(before, ReadFile(path));
}

// A batch whose changes are refused or have nothing to do: none is a
// failure, a first line over the store's bound is refused alone (the others
// of the batch made), and the removal of what an add wrote removes the last
// line of it (the add's own), or nothing when none is left.
TEST_F(Store, ABatchLeavesOutOnlyWhatItRefuses) {
    auto conn = [](const char* name) {
        return std::string("{\"connName\":\"") + name + "\",\"baseUrl\":\"https://" + name + "/\"}";
    };
    auto added = [](const char* name) {
        return std::string("{\"connName\": \"") + name + "\", \"baseUrl\": \"https://" + name +
               "/\", \"preferredCert\": \"\"}";
    };
    WriteFile(path, conn("a") + "\n", 0600);
    std::vector<ConnStoreChange> none;
    EXPECT_TRUE(apply_connection_store_changes(none, conn_store_lock_wait_ms)) << "an empty batch";
    EXPECT_EQ(conn("a") + "\n", ReadFile(path));

    const std::string huge = "{\"connName\":\"h\",\"baseUrl\":\"https://h/\",\"pad\":\"" +
                             std::string(CONN_STORE_MAX_SIZE, 'p') + "\"}";
    std::vector<ConnStoreChange> changes = {
        {ConnStoreChange::kList, "[" + AddOp(conn("b")) + "]"},
        {ConnStoreChange::kLine, "y", huge},
        {ConnStoreChange::kList, "[" + AddOp(conn("c")) + "]"},
        {ConnStoreChange::kList, "[" + AddOp(conn("b")) + "]"},
        // The last "b" added goes, the one before it stays.
        {ConnStoreChange::kRemoveAdded, conn("b")},
        // None of "d" was ever added: nothing to do.
        {ConnStoreChange::kRemoveAdded, conn("d")},
        {ConnStoreChange::kRemoveAdded, "[\"no connection\"]"},
    };
    EXPECT_FALSE(apply_connection_store_changes(changes, conn_store_lock_wait_ms));
    const bool kept[] = {true, false, true, true, true, true, false};
    for (size_t i = 0; i < changes.size(); i++) EXPECT_EQ(kept[i], changes[i].kept) << i << ": " << changes[i].error;
    EXPECT_EQ("Cannot save the connection list: it would be larger than 1048576 bytes", changes[1].error);
    EXPECT_EQ("The connection to remove has no name and sign-in URL", changes[6].error);
    EXPECT_EQ(conn("a") + "\n" + added("b") + "\n" + added("c") + "\n", ReadFile(path));

    // The line of an add, written by another program in its own layout, is
    // the same connection: it goes too.
    WriteFile(path, conn("a") + "\n{\"baseUrl\":\"https://b/\",\"preferredCert\":\"\",\"connName\":\"b\"}\n", 0600);
    std::vector<ConnStoreChange> one = {{ConnStoreChange::kRemoveAdded, conn("b")}};
    EXPECT_TRUE(apply_connection_store_changes(one, conn_store_lock_wait_ms)) << one[0].error;
    EXPECT_EQ(conn("a") + "\n", ReadFile(path));
}

int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// Waits that run out on a lock held without end leave one waiting thread
// and one descriptor at most, and those go once the lock is free.
TEST_F(Store, TimedOutLockWaitsLeaveOneWaiterAtMost) {
    const std::string lock = path.substr(0, path.rfind('/') + 1) + ".kyvel_Connections.lock";
    WriteFile(path, "{\"connName\":\"a\",\"baseUrl\":\"https://a/\"}\n", 0600);
    int held = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    int counts[2], go[2];
    ASSERT_EQ(0, pipe(counts));
    ASSERT_EQ(0, pipe(go));
    // In a child: the threads and descriptors counted are its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(120);
        close(held);
        int threads0 = CountEntries("/proc/self/task"), fds0 = CountEntries("/proc/self/fd");
        for (int i = 0; i < 4; i++)
            if (update_connection_store_with_preferred_cert("a", "c")) _exit(1);
        int left[2] = {CountEntries("/proc/self/task") - threads0, CountEntries("/proc/self/fd") - fds0};
        if (write(counts[1], left, sizeof left) != sizeof left) _exit(2);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(3);
        // The lock is free: the waiter takes it, lets it go and ends.
        while (CountEntries("/proc/self/task") > threads0 || CountEntries("/proc/self/fd") > fds0) usleep(10000);
        _exit(update_connection_store_with_preferred_cert("a", "c") ? 0 : 4);
    }
    close(counts[1]);
    close(go[0]);
    int left[2] = {-1, -1};
    ASSERT_EQ(ssize_t(sizeof left), read(counts[0], left, sizeof left));
    EXPECT_LE(left[0], 1) << "threads left by four timed-out waits";
    EXPECT_LE(left[1], 1) << "descriptors left by four timed-out waits";
    close(held);
    ASSERT_EQ(1, write(go[1], "x", 1));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(counts[0]);
    close(go[1]);
    EXPECT_EQ("{\"connName\": \"a\", \"baseUrl\": \"https://a/\", \"preferredCert\": \"c\"}\n", ReadFile(path));
}

// A rewrite's temporary file is locked until it is renamed or removed: one
// that nobody holds was left by a killed rewrite and goes at the next
// rewrite; one held by a live rewrite and other names stay.
TEST_F(Store, ARewriteRemovesOnlyTheTempFilesOfDeadRewrites) {
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string stale = dir + "/.kyvel_Connections.txt.Ab3xZ9";
    const std::string live = dir + "/.kyvel_Connections.txt.Live01";
    const std::vector<std::string> others = {dir + "/.kyvel_Connections.txt.oversize",
                                             dir + "/.kyvel_Connections.txt.abc", dir + "/notes.txt"};
    // Left by a child that locked it as a rewrite does, then was killed.
    WriteFile(stale, "{\"connName\":\"half", 0600);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(stale.c_str(), O_RDWR);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    WriteFile(live, "", 0600);
    int held = open(live.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    for (const std::string& o : others) WriteFile(o, "keep", 0600);

    const std::string a = "{\"connName\":\"a\",\"baseUrl\":\"https://a/\"}";
    ASSERT_TRUE(write_connection_to_store("y", a.c_str()));
    struct stat st;
    EXPECT_NE(0, lstat(stale.c_str(), &st)) << "the killed rewrite's file is still there";
    EXPECT_EQ(0, lstat(live.c_str(), &st)) << "a live rewrite's file was removed";
    for (const std::string& o : others) EXPECT_EQ("keep", ReadFile(o)) << o;
    // Its rewrite ends without renaming it: it is stale now.
    close(held);
    ASSERT_TRUE(update_connection_store_with_preferred_cert("a", "c"));
    EXPECT_NE(0, lstat(live.c_str(), &st));
    EXPECT_EQ((std::vector<std::string>{"a"}), Names());
}

// Rewrites running side by side never take one another's file for stale.
TEST_F(Store, ConcurrentRewritesAllSucceed) {
    std::vector<pid_t> pids;
    for (int w = 0; w < 4; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string line = "{\"connName\":\"w" + std::to_string(w) + "\",\"baseUrl\":\"https://w/\"}";
            for (int i = 0; i < 150; i++)
                if (!write_connection_to_store("y", line.c_str())) _exit(1);
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a rewrite failed: " << status;
    }
    EXPECT_EQ(1u, Names().size());
}

// One rewrite of c1000's certificate to value, killed at the child's
// stop-th system-call stop (see lab::KillAtCall); true when it was killed.
bool KillRewriteAt(const char* value, int stop) {
    return lab::KillAtCall([value] { return update_connection_store_with_preferred_cert("c1000", value) ? 0 : 3; },
                           stop);
}

// A rewrite killed at any moment leaves the old store or the new one: it is
// killed at each of its system calls in turn, before the call and after it,
// since only they change what is on disk.
TEST_F(Store, KilledRewritesLeaveTheOldOrTheNewFile) {
    std::string text;
    for (int i = 0; i < 1500; i++)
        text += "{\"connName\":\"c" + std::to_string(i) + "\",\"baseUrl\":\"https://gateway" + std::to_string(i) +
                ".example/path\"}\n";
    WriteFile(path, text, 0600);
    ASSERT_TRUE(update_connection_store_with_preferred_cert("c1000", "A"));
    const std::string withA = ReadFile(path);
    ASSERT_TRUE(update_connection_store_with_preferred_cert("c1000", "B"));
    const std::string withB = ReadFile(path);
    ASSERT_NE(withA, withB);
    const std::string dir = path.substr(0, path.rfind('/'));
    int midChange = 0, keptOld = 0, gotNew = 0, stop = 0;
    // A bound on the sweep, far above the calls one rewrite makes.
    for (; stop < 20000; stop++) {
        const std::string before = ReadFile(path);
        ASSERT_TRUE(before == withA || before == withB);
        const bool toA = before == withB;
        const std::string after = toA ? withA : withB;
        bool killed = KillRewriteAt(toA ? "A" : "B", stop);
        if (HasFailure()) return;
        std::string now = ReadFile(path);
        if (!killed) {
            ASSERT_EQ(after, now) << "the finished rewrite did not change the store";
            break;
        }
        ASSERT_TRUE(now == before || now == after) << "killed at stop " << stop << ": a store of " << now.size()
                                                   << " bytes";
        (now == before ? keptOld : gotNew)++;
        // A private file left in the folder shows the kill landed inside a
        // rewrite; it goes, so that every rewrite starts alike.
        DIR* d = opendir(dir.c_str());
        ASSERT_NE(nullptr, d);
        while (struct dirent* e = readdir(d)) {
            if (strncmp(e->d_name, ".kyvel_Connections.txt.", 23) == 0) {
                midChange++;
                unlink((dir + "/" + e->d_name).c_str());
            }
        }
        closedir(d);
    }
    ASSERT_LT(stop, 20000) << "the rewrite never ended";
    RecordProperty("stops", stop);
    RecordProperty("midChange", midChange);
    EXPECT_GT(midChange, 0) << "no kill landed inside a rewrite in " << stop << " stops";
    EXPECT_GT(keptOld, 0);
    EXPECT_GT(gotNew, 0);
}

}  // namespace
