// What the local pages and the program say to each other, and the texts the
// program reads from its host-check child: plain text in, plain text out, no
// toolkit, so it can be tested without a display.
#pragma once

#include <stdint.h>

#include <map>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// One command a page posted, after every check passed.
struct BridgeCommand {
    std::string command;
    std::map<std::string, std::string> members;  // only the members the command reads
    const std::string& get(const char* name) const;
};

enum class BridgeParse {
    kOk,
    kNotJson,        // not a JSON object
    kNoCommand,      // no string "command"
    kUnknown,        // a command the program does not know
    kBadMember,      // a member the command reads is missing or not a string
    kTooLong,        // a member longer than its field
};

// Longest value a member of a command may have (bytes); 0 for a member the
// command does not read.
size_t bridgeMemberLimit(const std::string& command, const std::string& member);
BridgeParse parseBridgeMessage(const char* text, BridgeCommand& out);
const char* bridgeParseText(BridgeParse p);

// A JavaScript string literal for any bytes: JSON-encoded, with '<', '>',
// '&', ' and U+2028/U+2029 escaped too and invalid UTF-8 replaced, so it
// can neither end the literal nor the script.
std::string jsString(const std::string& text);

// fn(arg, ...) with each argument either a string (encoded) or an unsigned
// counter.
struct JsArg {
    JsArg(const std::string& s) : isNum(false), str(s), num(0) {}
    JsArg(const char* s) : isNum(false), str(s ? s : ""), num(0) {}
    JsArg(uint64_t n) : isNum(true), num(n) {}
    JsArg(uint32_t n) : isNum(true), num(n) {}
    JsArg(int) = delete;  // counters are unsigned; pass a text for anything else
    bool isNum;
    std::string str;
    uint64_t num;
};
std::string jsCall(const char* fn, const std::vector<JsArg>& args);

// A name or URL in one of the program's own sentences: between FSI and PDI,
// with the isolates it holds balanced (a PDI it did not open is dropped, one
// it left open is closed at its end), so that nothing in it ends the
// isolation early or carries it past its end. Overrides and embeddings in
// it end with the isolation.
std::string isolatedText(const std::string& text);

// A row of the store's list for the main page's table: the line's
// connection, its certificate and the line's identity.
struct ListedConnection {
    std::string name, url, cert, line;
};
// The main page's table filled anew with these rows in one script:
// clearConnectionTable(), AddConnectionToTable() for each row, then
// connectionTableListed(). No click of the user comes between them, and the
// page draws the table once.
std::string connectionListingScript(const std::vector<ListedConnection>& rows);

// The host of an "https://" URL: after the scheme up to the first '/'
// (at most 255 characters), cut at the first ':'; empty otherwise.
std::string hostFromBaseUrl(const std::string& url);

// The child's "cookie: %s\n compliance_status: %d\n". False when a marker is
// missing, the cookie text is "NULL" or empty, or the status lies outside 0..4.
bool parseHostCheckOutput(const std::string& out, std::string& cookies, int& status);

// "a=1; b=2;" into its pairs, every one kept (also the last and those
// without attributes); pieces without a name are dropped.
std::vector<std::pair<std::string, std::string>> splitCookieText(const std::string& text);
// The service among the pids "pidof" printed: the first whose parent is
// neither one of them (the service's own children carry its name until they
// exec) nor `self` (this program's host-check children). 0 when none.
int pickServicePid(const std::string& pidofOutput, const std::function<int(int)>& parentOf, int self);
// The parent of a process from /proc (-1 when it cannot be read).
int parentPid(int pid);

// One cookie of the host-check child's cookie string, with its attributes.
struct ReturnedCookie {
    std::string name, value;
    std::string path;     // empty when none was given
    std::string expires;  // the date text as given; empty for a session cookie
    bool secure = false;
};
// The host-check child's cookie string with attributes: its cookies, the
// "path", "expires" and "secure" items being attributes of the cookie before.
std::vector<ReturnedCookie> parseReturnedCookies(const std::string& text);
// Only the names and values of the above.
std::vector<std::pair<std::string, std::string>> splitReturnedCookies(const std::string& text);
// A page of the "html/" folder under installDir (which ends in '/'): a file
// URL whose path, before any query or fragment, stays inside that folder.
bool isInstalledPage(const std::string& installDir, const char* uri);
// The value of the cookie of exactly this name in a "a=1; b=2" text.
bool cookieTextHas(const std::string& text, const char* name);

// Status texts the pages show.
const char* connectionStatusText(int status);  // null outside 0..7
const char* complianceStatusText(int status);  // null outside 1..4
