/*
 * Checks the JSON messages pages send through the bridge and builds the scripts sent back to them.
 * parseBridgeMessage accepts only the commands in a fixed table, each with the string members it
 * requires and a byte limit for each. jsString, jsCall and connectionListingScript turn values
 * into escaped JavaScript literals and calls, and isolatedText wraps text in bidirectional
 * isolates. The remaining helpers parse host-check output and cookie strings, pick the service's
 * pid from a pidof listing, check that a URL is a page of the install folder, and map status
 * numbers to texts.
 */
#include "kyvel_linux/kyvelUi/PageBridge.h"

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "xplatform/qsxp/QSProcStat.h"

#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// Longest value of a member: the fields of the active connection bound the
// members that fill them; any other member is bounded by one store line.
const size_t kName = 254, kUrl = 1023, kLine = 64 * 1024;
// The page's changes to the connection list: room to name every line of a
// full store and to add a full store's worth of lines, so that no change the
// store can take is refused on the way.
const size_t kChanges = 4 * CONN_STORE_MAX_SIZE;

// A required string member and its largest length in bytes.
struct MemberSpec {
    const char* name;
    size_t limit;
};

// Members not listed here are ignored by parseBridgeMessage, whatever they hold.
struct CommandSpec {
    const char* name;
    std::vector<MemberSpec> members;
};

// Built once, on the first call. firstEntry's limit of 1 admits only an empty value or a single
// byte.
const std::vector<CommandSpec>& commandSpecs() {
    static const std::vector<CommandSpec> specs = {
        {"FetchAdvConnDetails", {{"connName", kLine}}},
        {"UploadLogs", {}},
        {"SetDetailedLogging", {}},
        {"SetNormalLogging", {}},
        {"AddConnection", {}},
        {"EditConnection", {{"connName", kName}, {"baseUrl", kUrl}, {"connNum", kLine}}},
        {"ConfigCancel", {}},
        {"ConfigOK", {{"connName", kName}, {"baseUrl", kUrl}, {"connNum", kLine}}},
        {"startVpn", {{"connName", kName}, {"baseUrl", kUrl}, {"connNum", kName}}},
        {"Disconnect", {{"connNum", kLine}}},
        {"ShowCollapseScreen", {{"connName", kLine}, {"baseUrl", kLine}, {"connNum", kLine}}},
        {"WriteConnectionsToStore", {{"firstEntry", 1}, {"connDetails", kLine}}},
        {"SaveConnections", {{"connChanges", kChanges}}},
        {"showClientCerts", {}},
        {"HandleSelectedCert", {{"selectedCertIssuerName", kUrl}}},
        {"FetchConnectionsFromStore", {}},
        {"closeUI", {}},
    };
    return specs;
}

// Exact, case-sensitive match; null for a name not in the table.
const CommandSpec* specOf(const std::string& command) {
    for (const CommandSpec& s : commandSpecs())
        if (command == s.name) return &s;
    return nullptr;
}

// Decodes one UTF-8 sequence at s[i]; -1 when it is not valid.
long decodeUtf8(const std::string& s, size_t i, size_t& len) {
    // The lead byte sets len; an invalid lead byte returns -1 without setting len, and callers
    // then skip one byte.
    unsigned char c = (unsigned char)s[i];
    long cp;
    if (c < 0x80) {
        len = 1;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return -1;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + len > s.size()) return -1;
    for (size_t k = 1; k < len; ++k) {
        unsigned char d = (unsigned char)s[i + k];
        if ((d & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms are refused by the smallest code point for each length; for example C0 80
    // decodes to 0 with len 2, below 0x80, so -1. Values above U+10FFFF and surrogates are refused
    // too.
    static const long kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return cp;
}

}  // namespace

// A missing member gives a reference to a static empty string, valid after the call returns.
const std::string& BridgeCommand::get(const char* name) const {
    static const std::string empty;
    auto it = members.find(name);
    return it == members.end() ? empty : it->second;
}

// 0 for an unknown command or member; no entry in the table has a limit of 0.
size_t bridgeMemberLimit(const std::string& command, const std::string& member) {
    if (const CommandSpec* spec = specOf(command))
        for (const MemberSpec& m : spec->members)
            if (member == m.name) return m.limit;
    return 0;
}

BridgeParse parseBridgeMessage(const char* text, BridgeCommand& out) {
    // Reset first, so a failed parse never leaves part of a command behind.
    out = BridgeCommand();
    json_error_t err;
    // Null text counts as not JSON; json_decref accepts null.
    json_t* root = text ? json_loads(text, 0, &err) : nullptr;
    if (!root || !json_is_object(root)) {
        json_decref(root);
        return BridgeParse::kNotJson;
    }
    BridgeParse result = BridgeParse::kOk;
    json_t* cmd = json_object_get(root, "command");
    const CommandSpec* spec = nullptr;
    if (!json_is_string(cmd)) {
        result = BridgeParse::kNoCommand;
    } else {
        // Built with the string's length, so a name with an embedded NUL is longer than any table
        // name and comes out kUnknown.
        std::string name(json_string_value(cmd), json_string_length(cmd));
        spec = specOf(name);
        if (!spec) result = BridgeParse::kUnknown;
        else out.command = name;
    }
    // Members are checked in table order, and the first failure decides the result.
    if (spec) {
        for (const MemberSpec& m : spec->members) {
            json_t* v = json_object_get(root, m.name);
            if (!json_is_string(v)) {
                result = BridgeParse::kBadMember;
                break;
            }
            std::string value(json_string_value(v), json_string_length(v));
            // Jansson strings can hold U+0000; such a value is refused.
            if (value.find('\0') != std::string::npos) {
                result = BridgeParse::kBadMember;
                break;
            }
            // The limit counts UTF-8 bytes, not characters.
            if (value.size() > m.limit) {
                result = BridgeParse::kTooLong;
                break;
            }
            out.members[m.name] = value;
        }
    }
    json_decref(root);
    // Clears the command name set above as well, so on failure out is always empty.
    if (result != BridgeParse::kOk) out = BridgeCommand();
    return result;
}

const char* bridgeParseText(BridgeParse p) {
    switch (p) {
    case BridgeParse::kOk: return "ok";
    case BridgeParse::kNotJson: return "not a JSON object";
    case BridgeParse::kNoCommand: return "no command";
    case BridgeParse::kUnknown: return "unknown command";
    case BridgeParse::kBadMember: return "missing or non-string member";
    case BridgeParse::kTooLong: return "over-long member";
    }
    // Reached only by a value outside the enum's named cases.
    return "?";
}

std::string jsString(const std::string& s) {
    std::string out = "\"";
    char buf[20];  // room for whatever the format could print of a long
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        long cp = decodeUtf8(s, i, len);
        if (cp < 0) {
            out += "\\ufffd";
            i += 1;
            continue;
        }
        if (cp == '"') out += "\\\"";
        else if (cp == '\\') out += "\\\\";
        else if (cp == '\n') out += "\\n";
        else if (cp < 0x20 || cp == 0x7F || cp == '<' || cp == '>' || cp == '&' || cp == '\'' ||
                 cp == 0x2028 || cp == 0x2029) {
            // Every code point reaching here is at most U+2029, so it prints as exactly four hex
            // digits.
            snprintf(buf, sizeof buf, "\\u%04lx", cp);
            out += buf;
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    out += "\"";
    return out;
}

// For example, fn raiseAlert with the single string x gives raiseAlert("x"); numbers are written
// with std::to_string, unquoted.
std::string jsCall(const char* fn, const std::vector<JsArg>& args) {
    std::string out = fn;
    out += "(";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += args[i].isNum ? std::to_string(args[i].num) : jsString(args[i].str);
    }
    out += ")";
    return out;
}

// Wraps text in FSI and PDI. Isolate openers inside are counted, a PDI with nothing open is
// dropped, and the openers left open are closed before the final PDI. For example, a then RLI then
// b gives FSI a RLI b PDI PDI, so nothing inside changes the direction of what follows.
std::string isolatedText(const std::string& text) {
    static const char kFsi[] = "\xe2\x81\xa8", kPdi[] = "\xe2\x81\xa9";
    std::string out = kFsi;
    size_t open = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // U+2066 to U+2069 (LRI, RLI, FSI, PDI): E2 81 A6 to E2 81 A9.
        if (text.compare(i, 2, "\xe2\x81") == 0 && i + 2 < text.size()) {
            unsigned char c = (unsigned char)text[i + 2];
            if (c >= 0xa6 && c <= 0xa8) {
                ++open;
            } else if (c == 0xa9) {
                if (open == 0) {
                    // Together with the loop's own step, this skips all three bytes of the stray
                    // PDI.
                    i += 2;
                    continue;
                }
                --open;
            }
        }
        out += text[i];
    }
    for (; open > 0; --open) out += kPdi;
    return out + kPdi;
}

// One script: clear the table, one AddConnectionToTable call per row in order, then
// connectionTableListed, separated by semicolons.
std::string connectionListingScript(const std::vector<ListedConnection>& rows) {
    std::string out = jsCall("clearConnectionTable", {}) + ";\n";
    for (const ListedConnection& r : rows)
        out += jsCall("AddConnectionToTable", {r.name, r.url, uint32_t(0), uint32_t(0), r.cert, r.line}) + ";\n";
    return out + jsCall("connectionTableListed", {}) + ";";
}

std::string hostFromBaseUrl(const std::string& url) {
    static const char kScheme[] = "https://";
    if (url.compare(0, strlen(kScheme), kScheme) != 0) return std::string();
    std::string rest = url.substr(strlen(kScheme));
    rest = rest.substr(0, rest.find('/'));
    if (rest.size() > 255) rest.resize(255);
    return rest.substr(0, rest.find(':'));
}

// Expects "cookie: ", the cookie text, then "\n compliance_status: " and a single digit 0 to 4
// followed by a newline or the end. For example, cookie: a=1 followed by status 3 gives cookies
// a=1 and status 3. Empty or NULL cookie text returns false, and on false neither output is
// touched.
bool parseHostCheckOutput(const std::string& out, std::string& cookies, int& status) {
    static const char kCookie[] = "cookie: ";
    static const char kStatus[] = "\n compliance_status: ";
    size_t c = out.find(kCookie);
    if (c == std::string::npos) return false;
    c += strlen(kCookie);
    size_t s = out.find(kStatus, c);
    if (s == std::string::npos) return false;
    std::string text = out.substr(c, s - c);
    if (text.empty() || text == "NULL") return false;
    const char* num = out.c_str() + s + strlen(kStatus);
    if (num[0] < '0' || num[0] > '4' || (num[1] != '\n' && num[1] != '\0')) return false;
    cookies = text;
    status = num[0] - '0';
    return true;
}

// Splits on ';', trims spaces and tabs, and keeps name=value pairs with a non-empty name; a value
// may be empty or hold '='. For example " a=1; b=x=y;c" gives (a, 1) and (b, x=y).
std::vector<std::pair<std::string, std::string>> splitCookieText(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    // The <= lets the last piece be read; empty text yields one empty piece, which is skipped.
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(pos, end - pos);
        size_t a = piece.find_first_not_of(" \t");
        size_t b = piece.find_last_not_of(" \t");
        if (a != std::string::npos) {
            piece = piece.substr(a, b - a + 1);
            size_t eq = piece.find('=');
            if (eq != std::string::npos && eq > 0) out.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
        }
        pos = end + 1;
    }
    return out;
}

// Reads the decimal pids until the first text that is not a number. It returns the first pid whose
// parent is alive, is not self and is not in the list itself, so the top of a tree of same-named
// processes wins; 0 if there is none. For example, "12 30" where 30's parent is 12 and 12's parent
// is 1 gives 12.
int pickServicePid(const std::string& pidofOutput, const std::function<int(int)>& parentOf, int self) {
    std::vector<int> pids;
    const char* p = pidofOutput.c_str();
    for (;;) {
        char* end;
        long v = strtol(p, &end, 10);
        if (end == p) break;
        if (v > 0 && v <= INT32_MAX) pids.push_back((int)v);
        p = end;
    }
    for (int pid : pids) {
        int parent = parentOf(pid);
        if (parent < 0 || parent == self) continue;  // already gone, or ours
        if (std::find(pids.begin(), pids.end(), parent) == pids.end()) return pid;
    }
    return 0;
}

// An unreadable or zombie process gives -1, which pickServicePid treats as gone.
int parentPid(int pid) {
    QSProcStat st;
    if (!QSReadProcStat(pid, &st) || st.state == 'Z') return -1;
    return st.ppid;
}

// Pieces named secure, path or expires (matched case-sensitively) go to the cookie before them.
// Any other piece with a non-empty name before '=' starts a new cookie, and the rest are dropped.
// For example "a=1; path=/; secure; b=2" gives a with path / and secure set, then b.
std::vector<ReturnedCookie> parseReturnedCookies(const std::string& text) {
    std::vector<ReturnedCookie> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(pos, end - pos);
        pos = end + 1;
        size_t a = piece.find_first_not_of(" \t");
        if (a == std::string::npos) continue;
        piece = piece.substr(a, piece.find_last_not_of(" \t") - a + 1);
        size_t eq = piece.find('=');
        std::string name = piece.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        if (name == "secure" || name == "path" || name == "expires") {
            // An attribute before any cookie belongs to none.
            if (out.empty()) continue;
            if (name == "secure") out.back().secure = true;
            else if (name == "path") out.back().path = value;
            else out.back().expires = value;
        } else if (eq != std::string::npos && eq > 0) {
            out.push_back(ReturnedCookie());
            out.back().name = name;
            out.back().value = value;
        }
    }
    return out;
}

// The same cookies with their attributes left out.
std::vector<std::pair<std::string, std::string>> splitReturnedCookies(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ReturnedCookie& c : parseReturnedCookies(text)) out.emplace_back(c.name, c.value);
    return out;
}

bool isInstalledPage(const std::string& installDir, const char* uri) {
    if (!uri) return false;
    std::string prefix = "file://" + installDir + "html/";
    if (strncmp(uri, prefix.c_str(), prefix.size()) != 0) return false;
    std::string path = uri + prefix.size();
    path.resize(path.find_first_of("?#") == std::string::npos ? path.size() : path.find_first_of("?#"));
    // No way out of the folder; the query is the page's own business.
    return !path.empty() && path.find("..") == std::string::npos && path.find('%') == std::string::npos;
}

// Exact, case-sensitive name match over the pairs splitCookieText keeps.
bool cookieTextHas(const std::string& text, const char* name) {
    for (const auto& kv : splitCookieText(text))
        if (kv.first == name) return true;
    return false;
}

const char* connectionStatusText(int status) {
    static const char* const kTexts[] = {"Connecting to Kyvel Service", "Connected to Kyvel Service",
                                         "Connecting to Server", "Connected", "Reconnecting",
                                         "Disconnecting from Server", "Disconnecting from Kyvel Service",
                                         "Disconnected"};
    // Null for any status outside 0 to 7.
    return status >= 0 && status <= 7 ? kTexts[status] : nullptr;
}

const char* complianceStatusText(int status) {
    static const char* const kTexts[] = {"", "Checking Compliance.", "Meets security policies.",
                                         "Security policies not met.", "Security policies partially met."};
    // Index 0 only fills the table; status 0 gives null, like any number outside 1 to 4.
    return status >= 1 && status <= 4 ? kTexts[status] : nullptr;
}
