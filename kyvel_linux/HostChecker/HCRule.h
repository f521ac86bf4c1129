// The host-check rule interface, the policy that owns one rule, and the
// helpers the rules share.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

typedef std::map<std::string, std::string> strHash;

class HCRule {
public:
    static constexpr bool REQUIRE_EXISTENCE = true;
    static constexpr bool DENY_ON_EXISTENCE = false;

    virtual ~HCRule() {}
    // True when the policy is met; otherwise the error text says why.
    virtual bool evaluateRule(std::string& error) { return false; }
    // True for a rule that looks up and reads files, which a set-user-id
    // program does with its user's rights.
    virtual bool readsFiles() const { return false; }

    std::string ruleId;

protected:
    // The text given to a rule whose properties lacked a key it needs.
    static constexpr const char* kIncompleteRule = "Rule properties incomplete";
};

class HCPolicy {
public:
    explicit HCPolicy(const std::string& name) : mPolicyID(name) {}
    ~HCPolicy() { delete mRule; }
    HCPolicy(const HCPolicy&) = delete;
    HCPolicy& operator=(const HCPolicy&) = delete;

    const std::string& getPolicyID() const { return mPolicyID; }
    void setRule(HCRule* rule) {
        if (rule == mRule) return;
        delete mRule;
        mRule = rule;
    }
    bool hasRule() const { return mRule != nullptr; }
    HCRule* rule() const { return mRule; }
    // What the policy holds, as the collector counts it against its table's bounds.
    void setHeld(size_t bytes, size_t entries) {
        mHeldBytes = bytes;
        mHeldEntries = entries;
    }
    size_t heldBytes() const { return mHeldBytes; }
    size_t heldEntries() const { return mHeldEntries; }
    bool readsFiles() const { return mRule && mRule->readsFiles(); }
    // A policy without a rule is not met: there is nothing that shows compliance.
    bool evaluatePolicy(std::string& error) {
        if (!mRule) {
            error = "No rule for policy";
            return false;
        }
        return mRule->evaluateRule(error);
    }

private:
    std::string mPolicyID;
    HCRule* mRule = nullptr;
    size_t mHeldBytes = 0;
    size_t mHeldEntries = 0;
};

// One evaluation of a policy table, which the rules of one kind in it share
// one look at the host in: while one is alive, the innermost that holds a
// rule serves it. A nested one (a new evaluation after a remediation) is a
// moment of its own. The collector evaluates on one thread.
template <class Rule>
class HCSharedEvaluation {
public:
    explicit HCSharedEvaluation(std::vector<Rule*> rules) : m_outer(innermost()), m_rules(std::move(rules)) {
        innermost() = this;
    }
    ~HCSharedEvaluation() { innermost() = m_outer; }
    HCSharedEvaluation(const HCSharedEvaluation&) = delete;
    HCSharedEvaluation& operator=(const HCSharedEvaluation&) = delete;

    // The innermost one that holds rule, or null.
    static HCSharedEvaluation* holding(const Rule* rule) {
        HCSharedEvaluation* e = innermost();
        while (e && std::find(e->m_rules.begin(), e->m_rules.end(), rule) == e->m_rules.end()) e = e->m_outer;
        return e;
    }
    const std::vector<Rule*>& rules() const { return m_rules; }

private:
    static HCSharedEvaluation*& innermost() {
        static HCSharedEvaluation* current = nullptr;
        return current;
    }
    HCSharedEvaluation* m_outer;
    std::vector<Rule*> m_rules;
};

void split(const std::string& s, char delim, std::vector<std::string>& tokens);
// Like split, but a trailing delimiter (or an empty s) gives a final empty piece.
void splitKeepLast(const std::string& s, char delim, std::vector<std::string>& tokens);
bool getFileChecksum(const char* cksumType, const char* filename, char* cksumStr);
bool isFile(const char* name);
// Reads key as a decimal number (leading digits, 0 when none), like strtol.
long ruleNumber(const std::string& value);
// A rule's property by its key; null, with `missing` logged, when absent.
const std::string* ruleProperty(const strHash& props, const std::string& key, const char* missing);
std::string lowercase(std::string s);
