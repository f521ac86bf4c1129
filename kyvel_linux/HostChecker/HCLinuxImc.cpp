/*
 * Implements the TNC client collector for host checking; the exported TNC_IMC_* functions forward
 * to one HCLinuxImc object. A gateway message is either a policy or a REMEDIATE request. A policy
 * is parsed from <param> tags into rule properties that build file, process or port rules within
 * bounded table sizes. A REMEDIATE request's delete and kill actions run with the real user's
 * rights before a handshake retry. evaluatePolicies runs each policy, with file rules in a
 * user-rights worker, and sends an overall status word and then per-policy lines. Any limit met
 * abandons the exchange through HCExchangeLimits, after which nothing is sent.
 */
#include "kyvel_linux/HostChecker/HCLinuxImc.h"

#include <string.h>
#include <strings.h>
#include <sys/mman.h>

#include <new>
#include <utility>
#include <vector>

#include "kyvel_linux/HostChecker/FileHCRule.h"
#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "kyvel_linux/HostChecker/HCFileAccess.h"
#include "kyvel_linux/HostChecker/HCUserWorker.h"
#include "kyvel_linux/HostChecker/PortHCRule.h"
#include "kyvel_linux/HostChecker/ProcessHCRule.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelsvc"

namespace {

// The single instance that getInstance returns and every C entry point reaches.
HCLinuxImc imcObj;

bool startsWithNoCase(const std::string& s, size_t pos, const char* prefix) {
    size_t n = strlen(prefix);
    // The first comparison keeps s.size() - pos from wrapping when pos is past the end.
    return pos <= s.size() && s.size() - pos >= n && strncasecmp(s.c_str() + pos, prefix, n) == 0;
}

// What a log line shows of gateway text: no line feed in it can forge a line.
std::string shown(const std::string& s, size_t from = 0, size_t len = std::string::npos) {
    // The slice is escaped, so a line feed shows as \x0a and cannot start a log line of its own.
    std::string t = s.substr(from, len);
    return hc::escaped(t.data(), t.size());
}

// Drops the empty entries of a checksum list: they match no checksum, so the
// list means the same without them, except that a list of nothing else keeps
// one (a list that is not empty requires a checksum). Pieces are those of
// split. Returns the entries left that are not empty.
size_t compactList(std::string& list, size_t& dropped) {
    // Example: "a,,b," becomes "a,b" with 1 dropped and returns 2, since the piece after a final
    // comma is never visited. ",," becomes "," with 1 dropped and returns 0.
    std::string out;
    size_t entries = 0, empty = 0;
    for (size_t pos = 0; pos < list.size();) {
        size_t comma = list.find(',', pos);
        size_t end = comma == std::string::npos ? list.size() : comma;
        if (end == pos) {
            ++empty;
        } else {
            if (entries++) out += ',';
            out.append(list, pos, end - pos);
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // With no empty piece the list is left as it was, not rebuilt.
    if (!empty) return entries;
    // With only empty pieces, one comma is kept so the list stays non-empty, and that piece is not
    // counted as dropped.
    if (!entries) {
        out = ",";
        --empty;
    }
    dropped += empty;
    list.swap(out);
    return entries;
}

struct RemediationAction {
    // True for a process kill; false makes item a file to delete.
    bool kill;
    std::string item;
};

// The actions and their outcome; the outcome lives in shared memory because
// the actions may run in a child with the user's rights.
struct Remediation {
    // Filled by extractRemediationData in message order; counts points into a shared anonymous
    // mapping.
    std::vector<RemediationAction> todo;
    struct Counts {
        size_t done, failed;
    }* counts;
};

// Runs in the child when the process is elevated, so it reports only through counts. The return
// value becomes the child's exit status.
bool performActions(void* arg) {
    Remediation& r = *static_cast<Remediation*>(arg);
    // Each action in the message's order; a run of adjacent kills shares one
    // listing of the processes.
    const std::vector<RemediationAction>& todo = r.todo;
    // Stops between actions once the exchange is past a limit. Actions not reached are counted
    // neither done nor failed.
    for (size_t i = 0; i < todo.size() && HCExchangeLimits::ok();) {
        if (!todo[i].kill) {
            ++(FileHCRule::deleteFile(todo[i].item) ? r.counts->done : r.counts->failed);
            ++i;
            continue;
        }
        std::vector<std::string> kills;
        // Gathers the run of consecutive kills and leaves i at the next delete or the end.
        for (; i < todo.size() && todo[i].kill; ++i) kills.push_back(todo[i].item);
        std::vector<bool> results;
        ProcessHCRule::killProcesses(kills, results);
        // One outcome is counted for each entry that killProcesses puts in results.
        for (bool ok : results) ++(ok ? r.counts->done : r.counts->failed);
    }
    return r.counts->failed == 0;
}

}  // namespace

HCLinuxImc& HCLinuxImc::getInstance() { return imcObj; }

TNC_Result HCLinuxImc::send(TNC_ConnectionID connId, const std::string& text) {
    // Without a bound send function nothing goes out; TNC_RESULT_OTHER is logged and returned.
    if (!m_pSendMessage) {
        QSLOG(EV, kQSLogError, "Failed to send message to TNCC. Error code: %d", int(TNC_RESULT_OTHER));
        return TNC_RESULT_OTHER;
    }
    // The TNCC receives text's own bytes, with no trailing NUL counted in the length.
    TNC_Result r = m_pSendMessage(m_imcId, connId,
                                  reinterpret_cast<TNC_BufferReference>(const_cast<char*>(text.data())),
                                  TNC_UInt32(text.size()), kHCMessageType);
    if (r != TNC_RESULT_SUCCESS) QSLOG(EV, kQSLogError, "Failed to send message to TNCC. Error code: %d", int(r));
    return r;
}

TNC_Result HCLinuxImc::beginHandshake(TNC_IMCID imcId, TNC_ConnectionID connId) {
    // Only the id stored by initialize is accepted.
    if (imcId != m_imcId) {
        QSLOG(EV, kQSLogError, "Invalid imc id");
        return TNC_RESULT_INVALID_PARAMETER;
    }
    // A handshake our own retry restarts belongs to the same exchange.
    if (!m_inRetry) m_remediations = 0;
    return send(connId, handshakeMsg);
}

TNC_Result HCLinuxImc::receiveMessage(TNC_IMCID imcId, TNC_ConnectionID connId, const std::string& message) {
    if (imcId != m_imcId) {
        QSLOG(EV, kQSLogError, "Invalid imc id");
        return TNC_RESULT_INVALID_PARAMETER;
    }
    // Any NUL refuses the whole message. The log shows at most its first 256 bytes, escaped.
    if (message.find('\0') != std::string::npos) {
        QSLOG(EV, kQSLogError, "Gateway message with a NUL refused: %s", shown(message, 0, 256).c_str());
        return TNC_RESULT_OTHER;
    }
    // Parsing runs before the abandoned check, because parsing itself may abandon the exchange.
    _eTNCCPayloadParseResult kind = parseMessage(message);
    // An exchange past a limit reports nothing.
    if (HCExchangeLimits::abandoned()) return TNC_RESULT_OTHER;
    if (kind == eTNCCPayloadParseFailed) {
        QSLOG(EV, kQSLogError, "Failed to extract the HC policy");
        return TNC_RESULT_OTHER;
    }
    // A remediation that carried something out drops the old policies and asks the TNCC to restart
    // the handshake.
    if (kind == eRemediateParseSuccessful) {
        clearPolicyHash();
        QSLOG(EV, kQSLogInfo, "Retrying Handshake");
        if (!m_pRetryHandshake) {
            QSLOG(EV, kQSLogError, "Handshake retry function not bound");
            return TNC_RESULT_OTHER;
        }
        // The flag is set around the call, so a beginHandshake it triggers keeps the remediation
        // count.
        m_inRetry = true;
        TNC_Result r = m_pRetryHandshake(imcId, connId, 0);
        m_inRetry = false;
        return r;
    }
    std::string result;
    eComplianceStatus status = eCompliancePassed;
    evaluatePolicies(result, status);
    // Cut short by a limit: no rule it did not finish may count as met.
    if (!HCExchangeLimits::ok()) return TNC_RESULT_OTHER;
    // The status word and the result lines go as two messages. Only the second send's result is
    // returned.
    const char* word = status == eComplianceFailed ? "HC_FAILED"
                       : status == eCompliancePartiallyPassed ? "HC_PARTIALLY_PASSED"
                                                              : "HC_PASSED";
    send(connId, word);
    return send(connId, result);
}

_eTNCCPayloadParseResult HCLinuxImc::parseMessage(const std::string& message) {
    // REMEDIATE: anywhere in the message makes it a remediation, and the text from there on is
    // parsed.
    size_t r = message.find("REMEDIATE:");
    if (r != std::string::npos) {
        size_t done = 0, failed = 0;
        extractRemediationData(message.substr(r), &done, &failed);
        // A failed action shows here; when another one was carried out the
        // new handshake still reports what is left.
        if (failed || !done) QSLOG(EV, kQSLogError, "Remediation failed");
        // Nothing carried out: the check failed, it was not merely not done.
        if (!done) {
            HCExchangeLimits::abandon();
            return eTNCCPayloadParseFailed;
        }
        if (!failed) QSLOG(EV, kQSLogInfo, "Remediation successful");
        return eRemediateParseSuccessful;
    }
    // Reset for each policy message; compactList adds to it as lists are trimmed.
    m_emptyEntries = 0;
    bool ok = extractPolicy(message);
    if (m_emptyEntries)
        QSLOG(EV, kQSLogInfo, "Ignored %zu empty checksum entries of the policy message", m_emptyEntries);
    if (ok) {
        QSLOG(EV, kQSLogInfo, "Successfully extracted the policy data");
        return ePolicyParseSuccessful;
    }
    QSLOG(EV, kQSLogError, "Failed to parse the policy data from TNCC ");
    return eTNCCPayloadParseFailed;
}

bool HCLinuxImc::extractPolicy(const std::string& text) {
    const size_t n = text.size();
    size_t pos = 0;
    bool any = false;
    unsigned rules = 0;
    for (;;) {
        // Scans tag by tag and skips text outside tags. The result is true only if at least one
        // parameter was read, and false at once on any malformed parameter.
        size_t lt = text.find('<', pos);
        if (lt == std::string::npos) return any;
        size_t p = lt;
        // Matches <param name= with an optional quote, then a name beginning with parameter,
        // case-insensitively. Any other tag is skipped to its >.
        if (startsWithNoCase(text, p, "<param name=")) {
            p += 12;
            if (p < n && text[p] == '"') ++p;
            if (startsWithNoCase(text, p, "parameter")) {
                // The value starts after the first space past the name. Example: <param
                // name="parameter1" value="a=b;c=d"> gives a=b;c=d.
                size_t blank = text.find(' ', p);
                if (blank == std::string::npos) {
                    QSLOG(EV, kQSLogError, "bad parameter format %s", shown(text, lt, 256).c_str());
                    return false;
                }
                size_t v = blank + 1;
                if (!startsWithNoCase(text, v, "value=")) {
                    QSLOG(EV, kQSLogError, "bad parameter value %s", shown(text, lt, 256).c_str());
                    return false;
                }
                v += 6;
                size_t end;
                // A quoted value ends at the next quote, and an unquoted one at >.
                if (v < n && text[v] == '"') end = text.find('"', ++v);
                else end = text.find('>', v);
                if (end == std::string::npos) {
                    QSLOG(EV, kQSLogError, "unterminated parameter value %s", shown(text, lt, 256).c_str());
                    return false;
                }
                // The rule count is checked before the value's size, and each cap abandons the
                // whole exchange, not just the message.
                if (++rules > kMaxRulesPerMessage) {
                    QSLOG(EV, kQSLogError, "Policy message with more than %d rules refused, exchange abandoned",
                          int(kMaxRulesPerMessage));
                    HCExchangeLimits::abandon();
                    return false;
                }
                if (end - v > size_t(kMaxParameterValue)) {
                    QSLOG(EV, kQSLogError, "Parameter value of %zu bytes refused, at most %d; exchange abandoned",
                          end - v, int(kMaxParameterValue));
                    HCExchangeLimits::abandon();
                    return false;
                }
                if (!extractRuleProps(text.substr(v, end - v))) return false;
                any = true;
                // Scanning resumes just past the closing quote or >.
                pos = end + 1;
                continue;
            }
        }
        size_t gt = text.find('>', lt);
        if (gt == std::string::npos) return any;
        pos = gt + 1;
    }
}

bool HCLinuxImc::extractRuleProps(const std::string& value) {
    QSLOG(EV, kQSLogInfo, "Extracting rule properties");
    std::vector<std::string> items;
    // Items are key=value pairs split on ';'. An item with no '=' is ignored.
    split(value, ';', items);
    strHash props;
    for (const std::string& item : items) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        // Leading spaces of the key are trimmed. A key made only of spaces becomes the empty key.
        size_t k = item.find_first_not_of(' ');
        std::string key = k < eq ? item.substr(k, eq - k) : std::string();
        // emplace keeps the first value of a repeated key.
        props.emplace(key, item.substr(eq + 1));
    }
    // A value that yields no properties is accepted without building a rule.
    return props.empty() || setUpHCPolicy(props);
}

bool HCLinuxImc::setUpHCPolicy(strHash& props) {
    auto name = props.find("policy"), num = props.find("object_number"), prov = props.find("provider");
    // Properties lacking policy, object_number or provider are ignored, not refused.
    if (name == props.end() || num == props.end() || prov == props.end()) return true;
    if (name->second.size() > size_t(kMaxPolicyName)) {
        QSLOG(EV, kQSLogError, "Policy name of %zu bytes refused, at most %d; exchange abandoned",
              name->second.size(), int(kMaxPolicyName));
        HCExchangeLimits::abandon();
        return false;
    }
    // A new name past kMaxPolicies abandons the exchange, while an existing name may still be
    // replaced.
    if (mPoliciesHash.size() >= kMaxPolicies && !mPoliciesHash.count(name->second)) {
        QSLOG(EV, kQSLogError, "Policy table full at %d policies, exchange abandoned", int(kMaxPolicies));
        HCExchangeLimits::abandon();
        return false;
    }
    int ruleNum = int(ruleNumber(num->second));
    const std::string& p = prov->second;
    // Counted before the rule is built, so that nothing past the bounds is allocated.
    const bool builds = p == "file" || p == "process" || p == "port";
    size_t bytes = builds ? 0 : name->second.size(), entries = 0;
    if (builds) {
        if (p != "port")
            for (const std::string& key : {"cksum" + std::to_string(ruleNum), std::string("sha256cksum")}) {
                auto list = props.find(key);
                if (list != props.end()) entries += compactList(list->second, m_emptyEntries);
            }
        for (const auto& e : props) bytes += e.second.size();
    }
    auto old = mPoliciesHash.find(name->second);
    // A provider that builds no rule keeps the charge the existing policy already holds, so it
    // releases nothing.
    if (old != mPoliciesHash.end() && !builds) {
        bytes = old->second->heldBytes();
        entries = old->second->heldEntries();
    }
    // Totals without the policy being replaced, so a replacement is charged only for what it
    // brings.
    const size_t otherBytes = m_heldBytes - (old != mPoliciesHash.end() ? old->second->heldBytes() : 0);
    const size_t otherEntries = m_heldEntries - (old != mPoliciesHash.end() ? old->second->heldEntries() : 0);
    // Comparing against the limit minus the others, rather than adding, keeps the sum from
    // overflowing.
    if (bytes > kMaxTableBytes - otherBytes || entries > size_t(kMaxTableEntries) - otherEntries) {
        QSLOG(EV, kQSLogError,
              "Policy table over its bounds (%zu bytes and %zu checksum entries; at most %zu and %d), "
              "exchange abandoned",
              otherBytes + bytes, otherEntries + entries, kMaxTableBytes, int(kMaxTableEntries));
        HCExchangeLimits::abandon();
        return false;
    }
    // operator[] inserts a null entry for a new name, which is filled on the next line.
    HCPolicy*& policy = mPoliciesHash[name->second];
    if (!policy) policy = new HCPolicy(name->second);
    // Records the charge so that a later replacement or clearPolicyHash can take it back.
    policy->setHeld(bytes, entries);
    m_heldBytes = otherBytes + bytes;
    m_heldEntries = otherEntries + entries;
    const std::string shownName = shown(name->second);
    const char* id = shownName.c_str();
    if (p == "file") {
        QSLOG(EV, kQSLogInfo, "Adding File Rule for policy: %s", id);
        policy->setRule(new FileHCRule(props, ruleNum));
    } else if (p == "process") {
        QSLOG(EV, kQSLogInfo, "Adding Process Rule for policy: %s", id);
        policy->setRule(new ProcessHCRule(props, ruleNum));
    } else if (p == "port") {
        QSLOG(EV, kQSLogInfo, "Adding Port Rule for policy: %s", id);
        policy->setRule(new PortHCRule(props, ruleNum));
    } else if (p == "policydata") {
        QSLOG(EV, kQSLogInfo, "Received Policy Data Rule for policy: %s", id);
    }
    QSLOG(EV, kQSLogInfo, "Successfully setup the HC policy");
    return true;
}

void HCLinuxImc::evaluatePolicies(std::string& result, eComplianceStatus& status) {
    result.clear();
    // The log shows the result's own lines; only the gateway's names are escaped.
    std::string logged;
    std::vector<HCPolicy*> list;
    // The order of the hash table is fixed for this evaluation. Indices into list identify the
    // policies to the worker, so list must not change while the worker lives.
    for (auto& e : mPoliciesHash) list.push_back(e.second);
    // The process rules share one listing of the processes, and the file
    // rules one listing of each folder they name.
    std::vector<ProcessHCRule*> processRules;
    std::vector<FileHCRule*> fileRules;
    for (HCPolicy* p : list) {
        // dynamic_cast sorts the rules by kind, so each shared listing gets only its own rules.
        if (ProcessHCRule* r = dynamic_cast<ProcessHCRule*>(p->rule())) processRules.push_back(r);
        if (FileHCRule* r = dynamic_cast<FileHCRule*>(p->rule())) fileRules.push_back(r);
    }
    ProcessHCRule::SharedListing processes(std::move(processRules));
    FileHCRule::SharedListing folders(std::move(fileRules));
    // File rules read with the user's rights: one child for the whole
    // evaluation, which sees the shared listing as it is now.
    HCUserWorker asUser([&list](uint32_t i, std::string& error) { return list[i]->evaluatePolicy(error); });
    std::vector<uint32_t> fileItems;
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list[i]->readsFiles()) fileItems.push_back(i);
    // The indices of every file-reading policy are handed to the worker before any policy is run.
    asUser.prefetch(fileItems);
    PortHCRule::TableSnapshot sockets;
    size_t failed = 0;
    // Stops between policies once a limit is met. The check after the loop then discards the
    // partial result.
    for (uint32_t i = 0; i < list.size() && HCExchangeLimits::ok(); ++i) {
        HCPolicy* policy = list[i];
        const std::string& name = policy->getPolicyID();
        const std::string shownName = shown(name);
        std::string error;
        QSLOG(EV, kQSLogInfo, "Evaluating the HC policy, polName: %s", shownName.c_str());
        bool met = false;
        // A policy that reads no files is evaluated here, with the process's own rights.
        if (!policy->readsFiles()) met = policy->evaluatePolicy(error);
        else if (!asUser.run(i, met, error)) error = "File rule could not be evaluated with the user's rights";
        if (met) {
            // result carries the raw names for the gateway and logged carries the escaped ones.
            // The error text goes to both unchanged.
            result += "\npolicy:" + name + "\nstatus:OK";
            logged += "\npolicy:" + shownName + "\nstatus:OK";
        } else {
            ++failed;
            result += "\npolicy:" + name + "\nstatus:NOTOK\nerror:" + error;
            logged += "\npolicy:" + shownName + "\nstatus:NOTOK\nerror:" + error;
        }
    }
    result += "\n";
    logged += "\n";
    // Cut short by a limit: no result, and none in the log either.
    if (!HCExchangeLimits::ok()) {
        status = eComplianceFailed;
        return;
    }
    // Example: 3 policies with 1 failed gives partially passed. An empty table counts as passed.
    if (failed == 0) status = eCompliancePassed;
    else if (failed == list.size()) status = eComplianceFailed;
    else status = eCompliancePartiallyPassed;
    QSLOG(EV, kQSLogInfo, "HC policy evaluation response String: %s, hcStatus: %d", logged.c_str(), int(status));
}

void HCLinuxImc::extractRemediationData(const std::string& text, size_t* done, size_t* failed) {
    *done = *failed = 0;
    if (text.empty()) {
        QSLOG(EV, kQSLogError, "Remediate message is empty");
        return;
    }
    Remediation rem;
    std::vector<RemediationAction>& todo = rem.todo;
    // Actions and items are read in place, as split would cut them: a run of
    // separators makes no pieces, and only items that name something count.
    size_t empty = 0;
    const size_t n = text.size();
    // Starts after the 10 characters of REMEDIATE:. Actions are separated by | and the items of
    // one action by ^.
    for (size_t a = 10; a < n;) {
        size_t bar = text.find('|', a);
        size_t aEnd = bar == std::string::npos ? n : bar;
        const char* act = text.data() + a;
        size_t len = aEnd - a, from = aEnd;
        bool kill = false;
        // The marker may appear anywhere in the action, but items start 7 or 5 bytes past the
        // action's start. DELETE= is tried first. An action with neither marker yields no item,
        // because from is its end.
        if (len > 7 && memmem(act, len, "DELETE=", 7)) {
            from = a + 7;
        } else if (len > 5 && memmem(act, len, "KILL=", 5)) {
            from = a + 5;
            kill = true;
        }
        for (size_t i = from; i < aEnd;) {
            const void* caret = memchr(text.data() + i, '^', aEnd - i);
            size_t iEnd = caret ? size_t(static_cast<const char*>(caret) - text.data()) : aEnd;
            // An empty item, as in a^^b, is counted and skipped.
            if (iEnd == i) {
                ++empty;
            } else if (iEnd - i > size_t(kMaxRemediationItem)) {
                QSLOG(EV, kQSLogError, "Remediation item of %zu bytes refused, at most %d; exchange abandoned",
                      iEnd - i, int(kMaxRemediationItem));
                HCExchangeLimits::abandon();
                return;
            } else if (todo.size() >= size_t(kMaxRemediationItems)) {
                QSLOG(EV, kQSLogError, "Remediation of more than %d items refused, exchange abandoned",
                      int(kMaxRemediationItems));
                HCExchangeLimits::abandon();
                return;
            } else {
                todo.push_back(RemediationAction{kill, text.substr(i, iEnd - i)});
            }
            i = iEnd + 1;
        }
        if (bar == std::string::npos) break;
        a = bar + 1;
    }
    if (empty) QSLOG(EV, kQSLogInfo, "Ignored %zu empty remediation items", empty);
    // With no item, done stays 0, which parseMessage treats as a failed check.
    if (todo.empty()) return;
    // Checked before anything is done: the retry past the cap is refused.
    if (m_remediations >= kMaxHandshakeRetries) {
        QSLOG(EV, kQSLogError, "Remediation refused: %u already carried out in this exchange", m_remediations);
        return;
    }
    if (!HCExchangeLimits::ok()) return;
    ++m_remediations;
    // The counts live in an anonymous shared mapping, so increments made in a forked child reach
    // this process.
    void* shared = mmap(nullptr, sizeof *rem.counts, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // With no mapping nothing runs and done stays 0.
    if (shared == MAP_FAILED) return;
    rem.counts = new (shared) Remediation::Counts{0, 0};
    // A set-user-id program remediates with its user's rights only.
    hc::runAsRealUser(&performActions, &rem);
    *done = rem.counts->done;
    *failed = rem.counts->failed;
    munmap(shared, sizeof *rem.counts);
}

void HCLinuxImc::clearPolicyHash() {
    // The table owns its policies. The held totals go back to 0 along with them.
    for (auto& e : mPoliciesHash) delete e.second;
    mPoliciesHash.clear();
    m_heldBytes = m_heldEntries = 0;
}

extern "C" {

TNC_Result TNC_IMC_Initialize(TNC_IMCID imcID, TNC_Version minVersion, TNC_Version maxVersion,
                              TNC_Version* pOutActualVersion) {
    // Only version 1 is offered, so any range that excludes it is refused.
    if (maxVersion == 0 || minVersion > 1) return TNC_RESULT_NO_COMMON_VERSION;
    HCLinuxImc::getInstance().initialize(imcID);
    if (pOutActualVersion) *pOutActualVersion = 1;
    return TNC_RESULT_SUCCESS;
}

TNC_Result TNC_IMC_Terminate(TNC_IMCID) { return TNC_RESULT_SUCCESS; }
TNC_Result TNC_IMC_NotifyConnectionChange(TNC_IMCID, TNC_ConnectionID, TNC_ConnectionState) {
    return TNC_RESULT_SUCCESS;
}
TNC_Result TNC_IMC_BatchEnding(TNC_IMCID, TNC_ConnectionID) { return TNC_RESULT_SUCCESS; }

TNC_Result TNC_IMC_BeginHandshake(TNC_IMCID imcID, TNC_ConnectionID connectionID) {
    return HCLinuxImc::getInstance().beginHandshake(imcID, connectionID);
}

TNC_Result TNC_IMC_ReceiveMessage(TNC_IMCID imcID, TNC_ConnectionID connectionID, TNC_BufferReference messageBuffer,
                                  TNC_UInt32 messageLength, TNC_MessageType) {
    std::string text;
    // A null buffer gives an empty message.
    if (messageBuffer) text.assign(reinterpret_cast<const char*>(messageBuffer), messageLength);
    return HCLinuxImc::getInstance().receiveMessage(imcID, connectionID, text);
}

TNC_Result TNC_IMC_ProvideBindFunction(TNC_IMCID imcID, TNC_TNCC_BindFunctionPointer bindFunction) {
    void* sendFn = nullptr;
    void* reportFn = nullptr;
    void* retryFn = nullptr;
    if (!bindFunction) return TNC_RESULT_INVALID_PARAMETER;
    bindFunction(imcID, const_cast<char*>(tnccSendMsgFuncStr), &sendFn);
    bindFunction(imcID, const_cast<char*>(tnccReportMsgTypesFuncStr), &reportFn);
    bindFunction(imcID, const_cast<char*>(tnccReqHandshakeRetryFuncStr), &retryFn);
    TNC_Result r = TNC_RESULT_OTHER;
    // Without the report function no message type is registered and TNC_RESULT_OTHER is returned,
    // though the send and retry pointers are still stored.
    if (reportFn) {
        TNC_MessageType types[1] = {kHCMessageType};
        r = reinterpret_cast<TNC_TNCC_ReportMessageTypesPointer>(reportFn)(imcID, types, 1);
    }
    HCLinuxImc& imc = HCLinuxImc::getInstance();
    // A function the TNCC did not bind stays null. send and receiveMessage check for that before
    // calling.
    imc.setSendMsgPointer(reinterpret_cast<TNC_TNCC_SendMessagePointer>(sendFn));
    imc.setReqHandshakePointer(reinterpret_cast<TNC_TNCC_RequestHandshakeRetryPointer>(retryFn));
    return r;
}
}
