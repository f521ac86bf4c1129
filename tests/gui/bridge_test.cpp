// The page bridge's text handling: which messages become commands, and that
// every value put into a JavaScript call comes out of a real JavaScript
// engine unchanged.
// TIMEOUT: 60
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <jsc/jsc.h>
#include <unicode/ubidi.h>
#include <unicode/ustring.h>

#include <string>

#include "kyvel_linux/kyvelUi/PageBridge.h"

namespace {

struct ParseCase {
    const char* what;
    std::string text;
    BridgeParse expect;
};

// Each case goes through parseBridgeMessage; the rows show that length limits depend on the
// command. startVpn rejects an 1119-character URL, and startVpn and ConfigOK reject a
// 255-character name or number. Disconnect, ShowCollapseScreen and FetchAdvConnDetails take long
// values, and SaveConnections takes 1,100,000 characters but not 5 MiB.
TEST(BridgeParse, Table) {
    const std::string longUrl = "https://gw.example/" + std::string(1100, 'a');
    // The embedded NUL row holds the JSON escape for U+0000 (the C++ literal gives
    // backslash-u0000), and it counts as kNotJson rather than a bad member. Members other than the
    // ones a command reads are ignored, whatever their type.
    const ParseCase cases[] = {
        {"not JSON", "startVpn", BridgeParse::kNotJson},
        {"JSON but not an object", "[\"startVpn\"]", BridgeParse::kNotJson},
        {"a string", "\"startVpn\"", BridgeParse::kNotJson},
        {"no command", "{\"connName\":\"a\"}", BridgeParse::kNoCommand},
        {"command not a string", "{\"command\":7}", BridgeParse::kNoCommand},
        {"unknown command", "{\"command\":\"runShell\"}", BridgeParse::kUnknown},
        {"case matters", "{\"command\":\"startvpn\",\"connName\":\"a\",\"baseUrl\":\"b\",\"connNum\":\"1\"}",
         BridgeParse::kUnknown},
        {"member missing", "{\"command\":\"startVpn\",\"connName\":\"a\",\"baseUrl\":\"b\"}", BridgeParse::kBadMember},
        {"number member", "{\"command\":\"startVpn\",\"connName\":\"a\",\"baseUrl\":\"b\",\"connNum\":1}",
         BridgeParse::kBadMember},
        {"object member", "{\"command\":\"Disconnect\",\"connNum\":{\"x\":1}}", BridgeParse::kBadMember},
        {"null member", "{\"command\":\"FetchAdvConnDetails\",\"connName\":null}", BridgeParse::kBadMember},
        {"embedded NUL", "{\"command\":\"Disconnect\",\"connNum\":\"1\\u0000x\"}", BridgeParse::kNotJson},
        {"over-long URL", "{\"command\":\"startVpn\",\"connName\":\"a\",\"baseUrl\":\"" + longUrl +
                              "\",\"connNum\":\"1\"}",
         BridgeParse::kTooLong},
        {"over-long name", "{\"command\":\"ConfigOK\",\"connName\":\"" + std::string(255, 'n') +
                               "\",\"baseUrl\":\"b\",\"connNum\":\"1\"}",
         BridgeParse::kTooLong},
        {"over-long number to start", "{\"command\":\"startVpn\",\"connName\":\"a\",\"baseUrl\":\"b\",\"connNum\":\"" +
                                          std::string(255, '7') + "\"}",
         BridgeParse::kTooLong},
        // A limit belongs to the field a member fills, not to every command.
        {"long number to sign out", "{\"command\":\"Disconnect\",\"connNum\":\"" + std::string(1100, '7') + "\"}",
         BridgeParse::kOk},
        {"long status request", "{\"command\":\"ShowCollapseScreen\",\"connName\":\"" + std::string(300, 'n') +
                                    "\",\"baseUrl\":\"" + longUrl + "\",\"connNum\":\"" + std::string(300, '7') + "\"}",
         BridgeParse::kOk},
        {"long name for details", "{\"command\":\"FetchAdvConnDetails\",\"connName\":\"" + std::string(300, 'n') + "\"}",
         BridgeParse::kOk},
        // The store's own limit bounds a save, not the message that carries it.
        {"changes as large as a full store", "{\"command\":\"SaveConnections\",\"connChanges\":\"" +
                                                 std::string(1100000, 'c') + "\"}",
         BridgeParse::kOk},
        {"changes beyond any store", "{\"command\":\"SaveConnections\",\"connChanges\":\"" +
                                         std::string(5 * 1024 * 1024, 'c') + "\"}",
         BridgeParse::kTooLong},
        {"no members needed", "{\"command\":\"UploadLogs\"}", BridgeParse::kOk},
        {"extra members ignored", "{\"command\":\"UploadLogs\",\"x\":[1]}", BridgeParse::kOk},
    };
    // Every case uses a fresh BridgeCommand, so an empty command cannot be left over from an
    // earlier case.
    for (const ParseCase& c : cases) {
        BridgeCommand out;
        EXPECT_EQ(c.expect, parseBridgeMessage(c.text.c_str(), out)) << c.what;
        // A rejected message must leave out.command empty; the members of out are not checked
        // here.
        if (c.expect != BridgeParse::kOk) {
            EXPECT_TRUE(out.command.empty()) << c.what;
        }
    }
    // A null text is reported as kNotJson, like any text that does not parse.
    BridgeCommand out;
    EXPECT_EQ(BridgeParse::kNotJson, parseBridgeMessage(nullptr, out));
}

// The name holds quotes, a backslash, a closing script tag, a newline and non-ASCII UTF-8. It is
// written into the message with jsString, so that encoder's output must also parse as a JSON
// string, and get must return the original bytes.
TEST(BridgeParse, ValuesArriveUnchanged) {
    const std::string name = "it's \"x\" \\ </script><script>alert(1)</script>\nline2 \xc3\xa9\xe2\x80\xa8";
    std::string msg = "{\"command\":\"startVpn\",\"connName\":" + jsString(name) +
                      ",\"baseUrl\":\"https://gw.example:8443/x\",\"connNum\":\"3\"}";
    BridgeCommand c;
    ASSERT_EQ(BridgeParse::kOk, parseBridgeMessage(msg.c_str(), c));
    EXPECT_EQ("startVpn", c.command);
    EXPECT_EQ(name, c.get("connName"));
    EXPECT_EQ("https://gw.example:8443/x", c.get("baseUrl"));
    EXPECT_EQ("3", c.get("connNum"));
}

// Runs the call in JavaScriptCore with a function that hands back its
// arguments, so the test sees what a page would receive.
std::string evalArgs(const std::string& call) {
    // The script defines f to return its arguments as JSON, then appends call. A script's value is
    // that of its last statement, so v is whatever the call returns.
    JSCContext* ctx = jsc_context_new();
    std::string script = "function f() { return JSON.stringify(Array.prototype.slice.call(arguments)); }\n" + call;
    // The length is passed explicitly, so exactly the bytes of script are evaluated.
    JSCValue* v = jsc_context_evaluate(ctx, script.c_str(), (gssize)script.size());
    std::string out;
    // The exception is checked before v is read; the "EXCEPTION " prefix and message can never
    // equal the JSON array a test expects.
    if (JSCException* e = jsc_context_get_exception(ctx)) {
        out = std::string("EXCEPTION ") + jsc_exception_get_message(e);
    } else {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    g_object_unref(v);
    g_object_unref(ctx);
    return out;
}

// Evaluates a bare literal or expression as a whole program and returns its string form, or the
// single word "EXCEPTION" if evaluation threw.
std::string evalString(const std::string& literal) {
    JSCContext* ctx = jsc_context_new();
    JSCValue* v = jsc_context_evaluate(ctx, literal.c_str(), (gssize)literal.size());
    std::string out = jsc_context_get_exception(ctx) ? "EXCEPTION" : "";
    if (out.empty()) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    g_object_unref(v);
    g_object_unref(ctx);
    return out;
}

// Each value is encoded with jsString, and the literal must contain no "</", no single quote and
// no raw newline. Evaluating that literal alone in JavaScriptCore must give the original value
// back.
TEST(JsCall, StringsComeOutOfTheEngineUnchanged) {
    const std::string values[] = {
        "plain", "", "it's", "say \"hi\"", "back\\slash", "</script><script>x()</script>",
        "line\nbreak\r\n", "tab\tand\x01control", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x92",
        "sep\xe2\x80\xa8" "and\xe2\x80\xa9", "'); alert(1); ('", "${x}`y`", "<!-- -->",
    };
    for (const std::string& v : values) {
        std::string lit = jsString(v);
        EXPECT_EQ(std::string::npos, lit.find("</")) << v;
        EXPECT_EQ(std::string::npos, lit.find('\'')) << v;
        EXPECT_EQ(std::string::npos, lit.find('\n')) << v;
        EXPECT_EQ(v, evalString(lit)) << v;
    }
    // Bytes that are not UTF-8 become U+FFFD and never break the literal.
    EXPECT_EQ("a\xef\xbf\xbd" "b\xef\xbf\xbd", evalString(jsString("a\xff" "b\xc3")));
}

// jsCall takes a mixed list of uint32_t, uint64_t and strings and keeps their order; six arguments
// go in and six come out. 4294967295 must print as that number, not as -1, and the empty string
// stays as its own last argument.
TEST(JsCall, ArgumentsKeepTheirPlaceAndCountersStayUnsigned) {
    std::string call = jsCall("f", {uint32_t(1), "n'a\"me", uint32_t(4294967295u), uint64_t(0), "x)", ""});
    // The double quote inside the name appears escaped only because evalArgs returns the arguments
    // as JSON; the value itself arrived unchanged.
    EXPECT_EQ("[1,\"n'a\\\"me\",4294967295,0,\"x)\",\"\"]", evalArgs(call));
    // connNum is a text too, quoted, so "1); evil(" stays one argument.
    EXPECT_EQ("[\"1); evil(\"]", evalArgs(jsCall("f", {"1); evil("})));
}

// The store's list reaches the page as one script: the calls in order, each
// value unchanged, the end told.
TEST(JsCall, ListingIsOneScriptOfCallsInOrder) {
    // Each ListedConnection gives four texts. The expected output places the first two before two
    // zeros and the last two after them.
    const std::vector<ListedConnection> rows = {
        {"it's", "https://a.example/?x='1'&y=\"2\"", "", "d1-0"},
        {"b\n</script><script>x()</script>", "https://b.example/", "mine", "d1-1"},
    };
    // The stubs record each call the listing script makes. The trailing JSON.stringify(calls)
    // becomes the value that evalString returns.
    std::string script =
        "var calls = [];"
        "function clearConnectionTable() { calls.push(['clear'].concat(Array.prototype.slice.call(arguments))); }"
        "function AddConnectionToTable() { calls.push(Array.prototype.slice.call(arguments)); }"
        "function connectionTableListed() { calls.push(['listed'].concat(Array.prototype.slice.call(arguments))); }\n" +
        connectionListingScript(rows) + "\nJSON.stringify(calls)";
    // The order is clear first, then one AddConnectionToTable per row in input order, then listed.
    // The second row's newline and script tags arrive as plain text inside its name.
    EXPECT_EQ("[[\"clear\"],"
              "[\"it's\",\"https://a.example/?x='1'&y=\\\"2\\\"\",0,0,\"\",\"d1-0\"],"
              "[\"b\\n</script><script>x()</script>\",\"https://b.example/\",0,0,\"mine\",\"d1-1\"],"
              "[\"listed\"]]",
              evalString(script));
    // An empty list still produces the clear call and the listed call, with nothing between them.
    // No AddConnectionToTable stub is defined here, so any add would throw and the result would
    // read EXCEPTION.
    EXPECT_EQ("[[\"clear\"],[\"listed\"]]",
              evalString("var calls = []; function clearConnectionTable() { calls.push(['clear']); }"
                         "function connectionTableListed() { calls.push(['listed']); }\n" +
                         connectionListingScript({}) + "\nJSON.stringify(calls)"));
}

TEST(HostFromUrl, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://gw.example/sign-in", "gw.example"}, {"https://gw.example:8443/x", "gw.example"},
        {"https://gw.example", "gw.example"},         {"http://gw.example/", ""},
        {"gw.example", ""},                           {"https://", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, hostFromBaseUrl(c.first)) << c.first;
    // A 300-character host is cut to 255 characters rather than rejected.
    EXPECT_EQ(255u, hostFromBaseUrl("https://" + std::string(300, 'h')).size());
}

// ok is what parseHostCheckOutput must return; cookies and status are checked only when ok is
// true.
TEST(HostCheckOutput, Table) {
    struct C {
        const char* what;
        std::string out;
        bool ok;
        const char* cookies;
        int status;
    };
    // The cookie line must come before the status line, and earlier noise lines are allowed. Per
    // these rows, statuses 0, 2, 3 and 4 are accepted while 5, -1 and 22 are refused, and a cookie
    // of NULL or nothing is refused.
    const C cases[] = {
        {"normal", "cookie: QSPREAUTH=abc; OTHER=1\n compliance_status: 2\n", true, "QSPREAUTH=abc; OTHER=1", 2},
        {"status 0", "cookie: QSPREAUTH=a\n compliance_status: 0\n", true, "QSPREAUTH=a", 0},
        {"status 4 no newline", "cookie: QSPREAUTH=a\n compliance_status: 4", true, "QSPREAUTH=a", 4},
        {"NULL cookie", "cookie: NULL\n compliance_status: 0\n", false, "", 0},
        {"empty cookie", "cookie: \n compliance_status: 2\n", false, "", 0},
        {"status 5", "cookie: QSPREAUTH=a\n compliance_status: 5\n", false, "", 0},
        {"status -1", "cookie: QSPREAUTH=a\n compliance_status: -1\n", false, "", 0},
        {"status 22", "cookie: QSPREAUTH=a\n compliance_status: 22\n", false, "", 0},
        {"no status", "cookie: QSPREAUTH=a\n", false, "", 0},
        {"status before cookie", " compliance_status: 2\ncookie: QSPREAUTH=a\n", false, "", 0},
        {"no cookie", "compliance_status: 2\n", false, "", 0},
        {"log lines first", "noise\ncookie: QSID=q\n compliance_status: 3\n", true, "QSID=q", 3},
    };
    for (const C& c : cases) {
        std::string cookies;
        // Starting status at -9 means a successful parse that never wrote it would fail the 0
        // cases.
        int status = -9;
        EXPECT_EQ(c.ok, parseHostCheckOutput(c.out, cookies, status)) << c.what;
        if (c.ok) {
            EXPECT_EQ(c.cookies, cookies) << c.what;
            EXPECT_EQ(c.status, status) << c.what;
        }
    }
}

// Pairs are split on ';' and trimmed, and the value keeps any later '=' (x=y). An empty part and
// the nameless "=novalue" are dropped, and the last pair counts without a trailing ';', which
// gives 4 pairs.
TEST(CookieText, EveryPairIsKeptIncludingTheLast) {
    auto pairs = splitCookieText(" QSPREAUTH=abc; OTHER=x=y;QSID=z; ;=novalue; last=1");
    ASSERT_EQ(4u, pairs.size());
    EXPECT_EQ(std::make_pair(std::string("QSPREAUTH"), std::string("abc")), pairs[0]);
    EXPECT_EQ(std::make_pair(std::string("OTHER"), std::string("x=y")), pairs[1]);
    EXPECT_EQ(std::make_pair(std::string("QSID"), std::string("z")), pairs[2]);
    EXPECT_EQ(std::make_pair(std::string("last"), std::string("1")), pairs[3]);
    // Names are compared whole.
    EXPECT_TRUE(cookieTextHas("a=1; QSID=2", "QSID"));
    // Only whole names match, so XQSID, QSIDX and a value that reads QSID do not count as QSID.
    EXPECT_FALSE(cookieTextHas("XQSID=2; QSIDX=3; a=QSID", "QSID"));
    EXPECT_FALSE(cookieTextHas("", "QSPREAUTH"));
}

// What the host-check child prints: attributes belong to the cookie before
// them and never become cookies of their own.
TEST(CookieText, ReturnedCookiesWithAttributes) {
    // The path, secure and expires attributes are skipped, so the result matches the
    // attribute-free text. The expiry date's comma does not split anything.
    const std::vector<std::pair<std::string, std::string>> want = {{"QSID", "s1"}, {"QSPREAUTH", "p2"}, {"OTHER", "o"}};
    EXPECT_EQ(want, splitReturnedCookies("QSID=s1; path=/; secure; QSPREAUTH=p2; path=/; "
                                         "OTHER=o; path=/x; expires=Thu, 01 Jan 1970 00:00:00 GMT"));
    EXPECT_EQ(want, splitReturnedCookies("QSID=s1; QSPREAUTH=p2; OTHER=o"));
    // Text made only of attributes yields no cookies at all.
    EXPECT_TRUE(splitReturnedCookies("path=/; secure; expires=x").empty());
}

// The attributes stay with their cookie, so the jar gets the gateway's path
// and expiry.
TEST(CookieText, ReturnedCookiesKeepTheirAttributes) {
    // The leading path=/stray comes before any cookie and is dropped. Each later attribute
    // attaches to the cookie before it; OTHER has an empty value but is still a cookie.
    auto c = parseReturnedCookies("path=/stray; QSID=s1; path=/; secure; OTHER=; path=/x/y; "
                                  "expires=Thu, 01 Jan 1970 00:00:00 GMT; LAST=l");
    ASSERT_EQ(3u, c.size());
    EXPECT_EQ("QSID", c[0].name);
    EXPECT_EQ("s1", c[0].value);
    EXPECT_EQ("/", c[0].path);
    EXPECT_EQ("", c[0].expires);
    EXPECT_TRUE(c[0].secure);
    EXPECT_EQ("OTHER", c[1].name);
    EXPECT_EQ("", c[1].value);
    EXPECT_EQ("/x/y", c[1].path);
    EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", c[1].expires);
    EXPECT_FALSE(c[1].secure);
    // LAST has no attributes, so its path stays empty and secure stays false.
    EXPECT_EQ("LAST", c[2].name);
    EXPECT_EQ("", c[2].path);
    EXPECT_FALSE(c[2].secure);
}

// pidof lists the service and, at times, children it has forked and not yet
// exec'd or host-check children of the program: the service is the one whose
// parent is neither among them nor the program.
TEST(ServicePid, TheOneWhoseParentIsNotListed) {
    // parentOf answers from this table and gives -1 for a pid it does not know, like parentPid
    // does for a missing process.
    std::map<int, int> parents = {{222, 1}, {226, 222}, {300, 222}, {400, 7}, {500, 400}, {600, 1}, {700, 50}};
    auto parentOf = [&](int pid) { return parents.count(pid) ? parents[pid] : -1; };
    struct Case {
        const char* out;
        int want;
    } cases[] = {
        {"226 222\n", 222}, {"300 226 222\n", 222}, {"222\n", 222}, {"", 0}, {"\n", 0},
        {"999 600\n", 600},  // 999 ended between pidof and the look
        {"500 400", 400},      {"abc", 0},
        {"700 222", 222},  // 700 is a host-check child of this program (50)
        {"700", 0},
    };
    // The third argument, 50, is the program's own pid. Tracing the cases: 999 has no parent and
    // is skipped, so 600 wins. 500's parent 400 is listed, so 400 wins. 700's parent is 50, so 700
    // is skipped, and when only 700 is listed the result is 0, as for empty or non-numeric text.
    for (const Case& c : cases) EXPECT_EQ(c.want, pickServicePid(c.out, parentOf, 50)) << c.out;
    // /proc: this process's parent, and a pid that does not exist.
    EXPECT_EQ((int)getppid(), parentPid((int)getpid()));
    EXPECT_EQ(-1, parentPid(0));
}

// Local pages are judged by their path; the details page carries the
// connection's name, encoded, in its query.
TEST(LocalPage, JudgedByItsPath) {
    // A page counts only as a file: URI of a file directly named under dir + "html/". A query or
    // fragment may follow, even one holding encoded text or "..".
    const std::string dir = "/usr/local/kyvel/";
    const struct {
        const char* uri;
        bool local;
    } cases[] = {
        {"file:///usr/local/kyvel/html/kyvelUi.html", true},
        {"file:///usr/local/kyvel/html/advancedConnDetails.html?Office%20VPN", true},
        {"file:///usr/local/kyvel/html/advancedConnDetails.html?%C3%A9t%C3%A9%20%E6%97%A5", true},
        {"file:///usr/local/kyvel/html/advancedConnDetails.html?a..b#x%2F", true},
        {"file:///usr/local/kyvel/html/../../../etc/passwd", false},
        {"file:///usr/local/kyvel/html/%2E%2E/secret.html", false},
        {"file:///usr/local/kyvel/html/?x", false},
        {"file:///usr/local/kyvel/html/", false},
        {"file:///usr/local/kyvel/htmlx/a.html", false},
        {"https://gw.example/usr/local/kyvel/html/a.html", false},
        {"http://127.0.0.1/file:///usr/local/kyvel/html/a.html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.local, isInstalledPage(dir, c.uri)) << c.uri;
    // A null URI is refused rather than dereferenced.
    EXPECT_FALSE(isInstalledPage(dir, nullptr));
}

// The levels the bidirectional algorithm gives each character (UTF-16) of
// a paragraph of left-to-right text.
std::vector<int> bidiLevels(const std::string& utf8, std::u16string& text) {
    // A UTF-8 sequence of n bytes never needs more than n UTF-16 units, so size + 1 holds the
    // whole text plus the terminator.
    std::vector<UChar> buf(utf8.size() + 1);
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(buf.data(), (int32_t)buf.size(), &len, utf8.data(), (int32_t)utf8.size(), &err);
    EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
    // text receives the UTF-16 units, so callers can index levels by the same positions.
    text.assign(reinterpret_cast<const char16_t*>(buf.data()), (size_t)len);
    UBiDi* b = ubidi_open();
    // With an LTR paragraph, characters left in plain left-to-right order get level 0. The
    // sentence checks below rely on that.
    ubidi_setPara(b, buf.data(), len, UBIDI_LTR, nullptr, &err);
    EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
    std::vector<int> levels;
    for (int32_t i = 0; i < len; i++) levels.push_back(ubidi_getLevelAt(b, i));
    ubidi_close(b);
    return levels;
}

// Whatever marks a name holds, the program's sentence around it keeps its
// order: every character outside the isolated name stays at level 0. A
// stray PDI in it cannot end the isolation early, an isolate it opens
// cannot take the sentence's end into it, and an override ends with it.
TEST(IsolatedText, NothingInANameReordersTheSentence) {
    const std::string lri = "\xe2\x81\xa6", rli = "\xe2\x81\xa7", fsi = "\xe2\x81\xa8", pdi = "\xe2\x81\xa9";
    const std::string rlo = "\xe2\x80\xae", rle = "\xe2\x80\xab", pdf = "\xe2\x80\xac", rlm = "\xe2\x80\x8f";
    const std::string alm = "\xd8\x9c", alef = "\xd8\xa7";
    // The isolated field is the exact text isolatedText must return. The result is always wrapped
    // in the isolate pair, and stray closing isolates are dropped. Each isolate the name leaves
    // open gets one closer before the final one, so three open isolates give four closers.
    // Embeddings and overrides are kept as written.
    const struct {
        const char* what;
        std::string name, isolated;
    } cases[] = {
        {"plain", "a1", fsi + "a1" + pdi},
        {"an override", rlo + "gnp.exe", fsi + rlo + "gnp.exe" + pdi},
        {"a stray PDI, then an override", "office" + pdi + rlo + ")/elpmaxe.live//:sptth(",
         fsi + "office" + rlo + ")/elpmaxe.live//:sptth(" + pdi},
        {"two stray PDIs around an embedding", pdi + rle + "x" + pdi + pdf + pdi,
         fsi + rle + "x" + pdf + pdi},
        {"isolates left open", rli + "a" + lri + fsi + alef, fsi + rli + "a" + lri + fsi + alef + pdi + pdi + pdi + pdi},
        {"isolates of its own closed, then a stray one", rli + alef + pdi + "b" + pdi + rlo + "c",
         fsi + rli + alef + pdi + "b" + rlo + "c" + pdi},
        {"marks", rlm + alm + alef + "z", fsi + rlm + alm + alef + "z" + pdi},
        {"empty", "", fsi + pdi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = isolatedText(c.name);
        EXPECT_EQ(c.isolated, got);
        // The name is set inside a sentence, and the levels of the whole sentence are compared
        // with those of its two fixed parts.
        const std::string before = "the deletion of ", after = "; the list was busy.";
        std::u16string text;
        std::vector<int> levels = bidiLevels(before + got + after, text);
        std::u16string b16, a16;
        // Run on each part alone, these give only the UTF-16 lengths. before fills the first
        // b16.size() units of text and after fills the last a16.size().
        bidiLevels(before, b16);
        bidiLevels(after, a16);
        for (size_t i = 0; i < b16.size(); i++) EXPECT_EQ(0, levels[i]) << "before the name, at " << i;
        for (size_t i = text.size() - a16.size(); i < text.size(); i++)
            EXPECT_EQ(0, levels[i]) << "after the name, at " << i;
    }
}

// Connection status texts exist from 0 through 7 and are null at 8 and below 0. Compliance texts
// are null at 0 and at 5 and exist at 2 and 4.
TEST(StatusTexts, Ranges) {
    EXPECT_STREQ("Connecting to Kyvel Service", connectionStatusText(0));
    EXPECT_STREQ("Connected", connectionStatusText(3));
    EXPECT_STREQ("Disconnected", connectionStatusText(7));
    EXPECT_EQ(nullptr, connectionStatusText(8));
    EXPECT_EQ(nullptr, connectionStatusText(-1234));
    EXPECT_EQ(nullptr, complianceStatusText(0));
    EXPECT_STREQ("Meets security policies.", complianceStatusText(2));
    EXPECT_STREQ("Security policies partially met.", complianceStatusText(4));
    EXPECT_EQ(nullptr, complianceStatusText(5));
}

}  // namespace
