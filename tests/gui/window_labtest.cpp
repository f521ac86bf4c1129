// The real kyvelUi under Xvfb in the lab's client, with the program's pages
// in the lab's install folder: what the pages post, what the program calls
// back into them (seen by a recorder on the client's loopback), pages that
// are not the program's own, a second start, and closing from the page.
// TIMEOUT: 1560
#include <gtest/gtest.h>

#include "tests/gui/GuiGateway.h"
#include "tests/gui/GuiLab.h"
#include "tests/lab/Lab.h"

namespace {

using guilab::Proc;
using guilab::Record;
using guilab::Recorder;

// Every test here starts its own Xvfb on this display number, and uiEnv, session.env and the
// screenshots all point at it, so the clicks, keys and shots reach the program's windows.
const int kDisplay = 7;
// Passed to installPages by each test; the trailing slash is kept exactly as written.
const char kInstall[] = "/usr/local/kyvel/";

// Environment for helper processes such as xdotool, so they act on the same display as the
// program.
std::vector<std::string> uiEnv() { return guigw::uiEnv(kDisplay); }
using guigw::msg;

using guigw::program;


// Names that would break a call built by pasting text into it.
const std::vector<std::string> kHostileNames = {
    "it's",
    "say \"hi\"",
    "back\\slash\\",
    "</script><script>reportPwned('tag')</script>",
    "'); reportPwned('single'); ('",
    "\"); reportPwned(\"double\"); (\"",
    "line\nbreak\r\nthird",
    "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x92",
};

// Adds nothing to WindowLab; the TEST_F bodies below use its m_lab to run each walk inside the
// lab's client.
class GuiWindow : public guilab::WindowLab {};

// Returns 0 when every expectation held and 1 otherwise. It returns early when the recorder has no
// port or the main page never loads, because every later step waits on records the pages report.
int pagesBridgeAndWindows() {
                         {
                         // Made with mode 0700 before anything starts; a failure because it
                         // already exists is ignored.
                         mkdir("/tmp/xdg", 0700);
                         // rec.all grows as pages report calls. Each step saves its size as a mark
                         // and waits only on records after it, so an answer from an earlier step
                         // cannot satisfy a later one.
                         Recorder rec;
                         EXPECT_TRUE(rec.start(std::string(KYVEL_SOURCE_DIR) + "/tests/gui/recorder.py"));
                         if (rec.port <= 0) return 1;
                         // The pages are written to report to this recorder's port, which is why
                         // installPages must follow rec.start.
                         guilab::installPages(kInstall, rec.port);
                         Proc x;
                         EXPECT_TRUE(guilab::startXvfb(x, kDisplay));
                         Proc ui;
                         std::string log = guilab::artefactDir() + "/kyvelUi-window.out";
                         // Removed first so output from an earlier run is not read as this one's.
                         unlink(log.c_str());
                         guilab::DesktopSession session;
                         EXPECT_TRUE(session.start(guilab::desktopUser()));
                         EXPECT_TRUE(ui.start(session.as({program()}), session.env(kDisplay), false, log));

                         // The main page loads and asks for the store.
                         long at = rec.waitFn(0, "kyvelUi", "loaded");
                         EXPECT_GE(at, 0);
                         if (at < 0) return 1;
                         // The list starts empty, so the state to match has no rows and only the
                         // empty-list prompt.
                         guilab::shotOf(rec, kDisplay, "kyvelUi", guilab::kMainPageState,
                                        guilab::mainPageState("", "The list is empty: add a connection."), "01-main");

                         // A second start leaves the first running.
                         {
                             // Runs as the same desktop user on the same display. The calls posted
                             // to kyvelUi below show the first instance still answers afterwards.
                             Proc second;
                             second.start(session.as({program()}), session.env(kDisplay), true);
                             EXPECT_EQ("Found other instances of kyvelUis running", second.readLine());
                             int st = second.wait();
                             EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
                         }

                         // Refused messages, each followed by nothing; a later
                         // answered one proves they were all handled.
                         const std::string longUrl = "https://gw.example/" + std::string(1100, 'a');
                         // Each entry breaks the message form in one way: not JSON, an array, no
                         // command, an unknown command, a command with a NUL appended, or a field
                         // of the wrong type (a number, an array or null where a string is
                         // expected).
                         const std::vector<std::string> refused = {
                             "not json",
                             "[\"startVpn\"]",
                             "{\"connName\":\"x\"}",
                             "{\"command\":\"evalThis\",\"connName\":\"x\"}",
                             "{\"command\":\"AddConnection\\u0000\"}",
                             "{\"command\":\"Disconnect\",\"connNum\":7}",
                             "{\"command\":\"FetchAdvConnDetails\",\"connName\":[\"x\"]}",
                             "{\"command\":\"ShowCollapseScreen\",\"connName\":\"x\",\"baseUrl\":null,\"connNum\":\"1\"}",
                         };
                         // Taken before posting, so the scan below covers exactly what the program
                         // did between the refused messages and the alert.
                         size_t mark = rec.all.size();
                         for (const std::string& m : refused) rec.post("kyvelUi", m);
                         // With no tunnel up, UploadLogs is always answered with an alert, which
                         // makes it a marker that the messages before it were taken in.
                         rec.post("kyvelUi", msg({{"command", "UploadLogs"}}));
                         long ans = rec.waitFn(mark, "kyvelUi", "raiseAlert");
                         EXPECT_GE(ans, 0);
                         if (ans >= 0) {
                             EXPECT_EQ("Please try to upload logs after connecting to VPN", rec.all[ans].arg(0));
                             // Only AddCollapseData may appear before the alert, since the main
                             // page's own poll produces it at any time. Any other call would be a
                             // reply to a refused message.
                             for (size_t i = mark; i < (size_t)ans; ++i)
                                 EXPECT_TRUE(rec.all[i].fn == "AddCollapseData")
                                     << "unexpected " << rec.all[i].page << " " << rec.all[i].fn;
                         }

                         // An over-long sign-in URL is refused aloud, not opened cut.
                         mark = rec.all.size();
                         // longUrl is 19 characters of scheme, host and slash plus 1100 'a's, 1119
                         // in all.
                         rec.post("kyvelUi", msg({{"command", "startVpn"}, {"connName", "long"}, {"baseUrl", longUrl},
                                                  {"connNum", "1"}}));
                         ans = rec.waitFn(mark, "kyvelUi", "raiseAlert");
                         EXPECT_GE(ans, 0);
                         if (ans >= 0) {
                             EXPECT_EQ("The entry is too long", rec.all[ans].arg(0));
                         }
                         // A host that does not resolve opens no window.
                         mark = rec.all.size();
                         // The .invalid top-level name is reserved and never resolves, so the
                         // outcome does not depend on the lab's DNS.
                         rec.post("kyvelUi", msg({{"command", "startVpn"}, {"connName", "nowhere"},
                                                  {"baseUrl", "https://nowhere.invalid/"}, {"connNum", "1"}}));
                         ans = rec.waitFn(mark, "kyvelUi", "raiseAlert");
                         EXPECT_GE(ans, 0);
                         if (ans >= 0) {
                             EXPECT_EQ("Unable to resolve domain name", rec.all[ans].arg(0));
                         }

                         // Hostile names through the editor, the main page and
                         // the store: every call gets them back unchanged.
                         mark = rec.all.size();
                         // Opens the editor page "config"; the first ConfigOK below reuses this
                         // editor.
                         rec.post("kyvelUi", msg({{"command", "AddConnection"}}));
                         EXPECT_GE(rec.waitFn(mark, "config", "loaded"), 0);
                         guilab::shotOf(rec, kDisplay, "config", guilab::kHeading, "Connection", "02-config");
                         for (size_t k = 0; k < kHostileNames.size(); ++k) {
                             const std::string& name = kHostileNames[k];
                             std::string url = "https://gw" + std::to_string(k) + ".example/?a='b'&c=\"d\"";
                             size_t m0 = rec.all.size();
                             if (k == 0) {
                                 rec.post("config", msg({{"command", "ConfigOK"}, {"connName", name},
                                                         {"baseUrl", url}, {"connNum", "0"}}));
                             } else {
                                 // The editor closed with the first; the rest
                                 // come from further editors.
                                 rec.post("kyvelUi", msg({{"command", "AddConnection"}}));
                                 EXPECT_GE(rec.waitFn(m0, "config", "loaded"), 0);
                                 rec.post("config", msg({{"command", "ConfigOK"}, {"connName", name},
                                                         {"baseUrl", url}, {"connNum", "0"}}));
                             }
                             // The editor's row (a listing after an earlier
                             // save may come between).
                             long a = rec.waitFor(m0, [](const Record& r) {
                                 // Other AddConnectionToTable calls from a listing may come
                                 // between; only one whose fourth argument is "1" counts. The size
                                 // check comes first so args[3] is never read past the end.
                                 return r.page == "kyvelUi" && r.fn == "AddConnectionToTable" &&
                                        r.args.size() > 3 && r.args[3] == "1";
                             });
                             EXPECT_GE(a, 0) << k;
                             // Without the row there is nothing to look up, so the detail checks
                             // for this name are skipped.
                             if (a < 0) continue;
                             EXPECT_EQ(name, rec.all[a].arg(0)) << k;
                             EXPECT_EQ(url, rec.all[a].arg(1)) << k;
                             EXPECT_EQ("0", rec.all[a].arg(2)) << k;
                             EXPECT_EQ("1", rec.all[a].args.size() > 3 ? rec.all[a].args[3] : "") << k;
                             // Details and status for an inactive connection.
                             size_t m1 = rec.all.size();
                             // The name is sent as connNum too, so the answer to this request can
                             // be told apart by carrying the name in both its third and fourth
                             // arguments.
                             rec.post("kyvelUi", msg({{"command", "ShowCollapseScreen"}, {"connName", name},
                                                      {"baseUrl", url}, {"connNum", name}}));
                             // The answer to this request (our num echoed), not
                             // one to the page's own two-second poll.
                             long c = rec.waitFor(m1, [&](const Record& r) {
                                 // Captures name by reference; it stays alive for the whole
                                 // iteration.
                                 return r.fn == "AddCollapseData" && r.arg(3) == name && r.arg(2) == name;
                             });
                             EXPECT_GE(c, 0) << k;
                             if (c >= 0) {
                                 EXPECT_EQ("Disconnected", rec.all[c].arg(0));
                                 EXPECT_EQ(url, rec.all[c].arg(1));
                                 EXPECT_EQ(name, rec.all[c].arg(2));
                                 EXPECT_EQ("", rec.all[c].arg(4));
                             }
                             rec.post("kyvelUi", msg({{"command", "FetchAdvConnDetails"}, {"connName", name}}));
                             // Searches from m1, so it also covers the time before
                             // FetchAdvConnDetails was posted. No setAdvancedConnDetails is
                             // expected in that window.
                             long d = rec.waitFn(m1, "kyvelUi", "setAdvancedConnDetails");
                             EXPECT_GE(d, 0) << k;
                             if (d >= 0) {
                                 EXPECT_EQ("0", rec.all[d].args[0]);
                                 EXPECT_EQ(name, rec.all[d].arg(1));
                                 // The call must carry exactly nine arguments, not only the two
                                 // checked above.
                                 EXPECT_EQ(9u, rec.all[d].args.size());
                             }
                         }
                         // The last alert (the host that does not resolve) still
                         // stands: no attempt has been made since.
                         {
                             std::string rows;
                             // Joins the names with commas in list order, e.g. the first two give
                             // it's,say "hi". None of the names contains a comma, so the joined
                             // rows stay unambiguous.
                             for (const std::string& n : kHostileNames) rows += (rows.empty() ? "" : ",") + n;
                             guilab::shotOf(rec, kDisplay, "kyvelUi", guilab::kMainPageState,
                                            guilab::mainPageState(rows, "Pick a connection in the list.",
                                                                  "Unable to resolve domain name"),
                                            "03-table");
                         }

                         // The page wrote the store; a reload reads it back.
                         mark = rec.all.size();
                         // Reloading drops the page's memory, so the rows that come back can only
                         // come from what was stored.
                         rec.runJs("kyvelUi", "location.reload()");
                         EXPECT_GE(rec.waitFn(mark, "kyvelUi", "loaded"), 0);
                         size_t seen = 0;
                         for (size_t k = 0; k < kHostileNames.size(); ++k) {
                             // Each name is searched from the mark on its own, so the reload may
                             // list the rows in any order. No two names are equal, so no record is
                             // counted twice.
                             long a = rec.waitFor(mark, [&](const Record& r) {
                                 return r.fn == "AddConnectionToTable" && r.arg(0) == kHostileNames[k];
                             });
                             if (a >= 0) {
                                 ++seen;
                                 EXPECT_EQ("0", rec.all[a].args[2]);
                                 EXPECT_EQ("", rec.all[a].arg(4));
                             }
                         }
                         // All eight names must be listed again after the reload.
                         EXPECT_EQ(kHostileNames.size(), seen);

                         // A page that is not the program's: in its own window it
                         // has no bridge; a local view refuses to go there.
                         mark = rec.all.size();
                         // Served by the recorder itself, on the same loopback port the pages
                         // report to.
                         std::string foreign = "http://127.0.0.1:" + std::to_string(rec.port) + "/foreign.html";
                         // Pages open windows only on a user's click: a link over
                         // the whole page, clicked through XTEST.
                         rec.runJs("kyvelUi",
                                   "var a = document.createElement('a'); a.id = 'fl'; a.target = '_blank';"
                                   "a.href = '" + foreign + "?open'; a.textContent = 'other';"
                                   "a.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;"
                                   "z-index:99;display:block;background:#ddd';"
                                   "document.body.appendChild(a);"
                                   "fetch('http://127.0.0.1:" + std::to_string(rec.port) + "/rec', {method: 'POST',"
                                   "body: JSON.stringify({page: 'kyvelUi', fn: 'link-ready', args: []})});");
                         // The injected script posts link-ready only after the link is in the
                         // document, so the click cannot land before the link exists.
                         EXPECT_GE(rec.waitFn(mark, "kyvelUi", "link-ready"), 0);
                         // She sees the link before she clicks it.
                         guilab::waitStill(rec);
                         {
                             Proc click;
                             // The link covers the whole viewport with a high z-index, so this
                             // point lands on it.
                             click.start({"/usr/bin/xdotool", "mousemove", "512", "384", "click", "1"}, uiEnv(),
                                         false);
                             click.wait();
                         }
                         // The foreign page reports under its own page name, with its query word
                         // as the first argument.
                         long f = rec.waitFn(mark, "foreign", "foreign-loaded");
                         EXPECT_GE(f, 0);
                         if (f >= 0) {
                             EXPECT_EQ("open", rec.all[f].arg(0));
                             EXPECT_EQ("threw", rec.all[f].arg(1));
                         }
                         EXPECT_GT(guilab::screenshot(kDisplay, "04-foreign"), 8);
                         // Removes the link first, then sends the main view itself to the foreign
                         // page with the query nav. The loop below expects no load reported for
                         // nav.
                         rec.runJs("kyvelUi", "document.getElementById('fl').remove();"
                                              "location.href = '" + foreign + "?nav'");
                         // The main page still answers afterwards, and neither
                         // foreign page opened an editor.
                         size_t m2 = rec.all.size();
                         // Same marker as before: an answered UploadLogs shows the main page still
                         // handles messages after the navigation attempt.
                         rec.post("kyvelUi", msg({{"command", "UploadLogs"}}));
                         EXPECT_GE(rec.waitFn(m2, "kyvelUi", "raiseAlert"), 0);
                         // Scans from the mark before the link was added, so both the new-window
                         // and the navigation attempts are covered.
                         for (size_t i = mark; i < rec.all.size(); ++i) {
                             EXPECT_FALSE(rec.all[i].page == "config") << "the foreign page reached the bridge";
                             EXPECT_FALSE(rec.all[i].fn == "foreign-loaded" && rec.all[i].arg(0) == "nav");
                         }
                         // Runs over every record from the start of the test, not just those since
                         // the last mark.
                         for (const Record& r : rec.all) EXPECT_NE("PWNED", r.fn) << r.arg(0);

                         // Closing from the page ends the program (no tunnel:
                         // nothing to sign out).
                         rec.post("kyvelUi", msg({{"command", "closeUI"}}));
                         int st = ui.wait();
                         // Closing from the page with no tunnel must end the program with exit
                         // status 1.
                         EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
                         return ::testing::Test::HasFailure() ? 1 : 0;
                     }
}

// The walk's own return value must be 0, so any failed expectation inside the client fails this
// test.
TEST_F(GuiWindow, PagesBridgeAndWindows) { EXPECT_EQ(0, m_lab->runInClient(pagesBridgeAndWindows, 480)); }

}  // namespace

namespace {

using guigw::isRequest;
using guigw::LabGateway;

// Each call runs one xdotool process on the lab display and waits for it to finish, so successive
// keys and text arrive in order.
void keys(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc p;
    p.start(argv, uiEnv(), false);
    p.wait();
}

int signInWalk() {
    mkdir("/tmp/xdg", 0700);
    LabGateway gw;
    // The users map is JSON inside a C++ literal, so the password becomes s3cr$t"`x` after both
    // unescapings: a dollar, a double quote and backticks that the typed input and the form post
    // must carry.
    EXPECT_TRUE(gw.start("basic", {"login.result=page", "login.users={\"alice\":\"s3cr$t\\\"`x`\"}",
                                   guigw::kReportSet}));
    Recorder rec;
    EXPECT_TRUE(rec.start(std::string(KYVEL_SOURCE_DIR) + "/tests/gui/recorder.py"));
    // Both servers must have a port, since the pages and the gateway URL are built from them.
    if (gw.port <= 0 || rec.port <= 0) return 1;
    guilab::installPages(kInstall, rec.port);
    Proc x;
    EXPECT_TRUE(guilab::startXvfb(x, kDisplay));
    Proc ui;
    std::string log = guilab::artefactDir() + "/kyvelUi-signin.out";
    unlink(log.c_str());
    guilab::DesktopSession session;
    EXPECT_TRUE(session.start(guilab::desktopUser()));
    EXPECT_TRUE(ui.start(session.as({program()}), session.env(kDisplay), false, log));
    EXPECT_GE(rec.waitFn(0, "kyvelUi", "loaded"), 0);

    // Uses the gateway's lab host name and its port, with a trailing slash.
    std::string url = "https://gw.kyvel.test:" + std::to_string(gw.port) + "/";
    // The user's connection in the table; its Connect button starts it.
    EXPECT_TRUE(guigw::addAndSelect(rec, "lab", url));
    struct timespec t0, t1;
    // The monotonic clock spans from the click to the gateway seeing the welcome.cgi request; the
    // time is printed, not checked.
    clock_gettime(CLOCK_MONOTONIC, &t0);
    rec.runJs("kyvelUi", "document.getElementById('connect').click()");
    // Returns a JSON record of the request, or null when none came. The caller releases it with
    // json_decref.
    json_t* welcome = gw.waitFor([](json_t* o) { return isRequest(o, "GET", "welcome.cgi"); });
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_NE(nullptr, welcome);
    if (!welcome) return 1;
    printf("startVpn to sign-in page served: %.3f s\n",
           (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    // The agent carries the system's text.
    std::string headers;
    {
        // json_dumps returns a malloc'd string; it is copied into headers and freed before the
        // record is released.
        char* s = json_dumps(json_object_get(welcome, "headers"), JSON_COMPACT);
        headers = s;
        free(s);
    }
    json_decref(welcome);
    EXPECT_NE(std::string::npos, headers.find("QSClient; KyvelLinux")) << headers;
    // The main window and the sign-in window must both be visible.
    EXPECT_EQ(2, guigw::waitVisibleWindows(kDisplay, 2));
    guigw::gatewayShot(gw, kDisplay, "welcome.cgi", "Sign In", "username=0,password=0", "05-signin");

    // Credentials typed through XTEST into the gateway's form.
    keys({"key", "--delay", "100", "Tab"});
    keys({"type", "--delay", "30", "alice"});
    keys({"key", "Tab"});
    keys({"type", "--delay", "30", "s3cr$t\"`x`"});
    keys({"key", "Return"});
    // Only the user name is checked in the posted body.
    json_t* login = gw.waitFor([](json_t* o) { return isRequest(o, "POST", "login.cgi"); });
    EXPECT_NE(nullptr, login);
    if (login) {
        const char* body = json_string_value(json_object_get(login, "body"));
        EXPECT_TRUE(body && strstr(body, "username=alice")) << (body ? body : "");
        json_decref(login);
    }
    // QSID arrived: the tunnel is launched and the sign-in window hidden.
    // This lab installs no service, so the launch fails and the page says
    // so; the tunnel itself is the walk's.
    EXPECT_EQ(1, guigw::waitVisibleWindows(kDisplay, 1));
    guilab::shotOf(rec, kDisplay, "kyvelUi", guilab::kMainPageState,
                   guilab::mainPageState("lab", "Disconnected", "Unable to start the VPN connection"),
                   "06-signed-in-no-service");

    rec.post("kyvelUi", msg({{"command", "closeUI"}}));
    int st = ui.wait();
    EXPECT_TRUE(WIFEXITED(st)) << st;
    // Read after the program exits, so the log is complete.
    std::string ulog = guilab::readAll(session.log());
    EXPECT_NE(std::string::npos, ulog.find("In launchTunnel()"));
    // The session cookie never reaches the log.
    json_t* signedIn = gw.waitFor([](json_t* o) {
        json_t* n = json_object_get(o, "notes");
        return n && json_is_string(json_object_get(n, "qsid"));
    });
    EXPECT_NE(nullptr, signedIn);
    if (signedIn) {
        // Copied into a std::string before the record is released, because the string value points
        // into the JSON object.
        std::string qsid = json_string_value(json_object_get(json_object_get(signedIn, "notes"), "qsid"));
        EXPECT_EQ(std::string::npos, ulog.find(qsid));
        json_decref(signedIn);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A gateway certificate from a CA nobody trusts fails the load: the failure
// page, never the gateway's page.
int untrustedGateway() {
    mkdir("/tmp/xdg", 0700);
    LabGateway gw;
    // The gateway presents a certificate from an authority the client does not trust.
    EXPECT_TRUE(gw.start("basic", {"tls.cert=untrusted"}));
    Recorder rec;
    EXPECT_TRUE(rec.start(std::string(KYVEL_SOURCE_DIR) + "/tests/gui/recorder.py"));
    if (gw.port <= 0 || rec.port <= 0) return 1;
    guilab::installPages(kInstall, rec.port);
    Proc x;
    EXPECT_TRUE(guilab::startXvfb(x, kDisplay));
    Proc ui;
    std::string log = guilab::artefactDir() + "/kyvelUi-untrusted.out";
    unlink(log.c_str());
    guilab::DesktopSession session;
    EXPECT_TRUE(session.start(guilab::desktopUser()));
    EXPECT_TRUE(ui.start(session.as({program()}), session.env(kDisplay), false, log));
    EXPECT_GE(rec.waitFn(0, "kyvelUi", "loaded"), 0);
    std::string url = "https://gw.kyvel.test:" + std::to_string(gw.port) + "/";
    // Posted straight to the main page, without adding a row to the table first.
    rec.post("kyvelUi", msg({{"command", "startVpn"}, {"connName", "lab"}, {"baseUrl", url}, {"connNum", "1"}}));
    // Searches from record 0, since the failure page can only appear after this request.
    EXPECT_GE(rec.waitFn(0, "fail", "loaded"), 0);
    guilab::shotOf(rec, kDisplay, "fail", guilab::kHeading, "Sign-in failed", "07-untrusted");
    // No request ever got through the handshake.
    std::string recText = guilab::readAll(gw.record);
    // The gateway's own record file must not mention welcome.cgi, showing the page was never
    // fetched.
    EXPECT_EQ(std::string::npos, recText.find("welcome.cgi")) << recText;
    rec.post("kyvelUi", msg({{"command", "closeUI"}}));
    // Only waits for the exit; the exit status is not checked in this walk.
    ui.wait();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

// The walk's return value must be 0.
TEST_F(GuiWindow, SignInThroughTheGatewayPage) { EXPECT_EQ(0, m_lab->runInClient(signInWalk, 360)); }

// The walk's return value must be 0.
TEST_F(GuiWindow, UntrustedGatewayShowsTheFailurePage) { EXPECT_EQ(0, m_lab->runInClient(untrustedGateway, 360)); }
