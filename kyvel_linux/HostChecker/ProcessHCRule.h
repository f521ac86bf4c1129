// Host-check rule for processes: a running process whose name matches a
// pattern, optionally with a listed executable checksum, is required or
// denied. Also the kill remediation.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "kyvel_linux/HostChecker/HCRule.h"

enum _eProcessRuleEvalResults { eProcessFound = 0, eProcessFoundBadCksum = 1, eProcessNotFound = 2 };

typedef std::map<std::string, int> procMap;

class ProcessHCRule : public HCRule {
public:
    // Seconds a process may take to end after SIGTERM.
    enum { kKillChecks = 5 };

    ProcessHCRule(strHash& props, int ruleNum);
    bool evaluateRule(std::string& error) override;

    static bool killProcess(const std::string& entity);
    // The kill remediation of several entities in one listing of the
    // processes: each result is the one killProcess would give.
    static void killProcesses(const std::vector<std::string>& entities, std::vector<bool>& results);
    static bool findPidByName(const std::string& name, procMap& md5s);
    static bool isProcessMatch(const struct dirent* entry, const std::string& name);
    static bool isMD5Matching(const struct dirent* entry, procMap& md5s);
    // The name between the first "(" and the last ")" of a stat line.
    static bool parseStat(const char* text, std::string& name);

    // For tests: a stand-in for pidfd_open (null: the system call), and a
    // call between reading a process's name and its executable.
    static void setPidfdOpen(int (*fn)(pid_t));
    static void setScanHook(void (*hook)(pid_t));

    // The first of its rules to be evaluated lists the processes once for
    // all of them: a set-user-id program forks one listing child for an
    // evaluation, not one per rule. Rules outside it list for themselves.
    class SharedListing : public HCSharedEvaluation<ProcessHCRule> {
    public:
        using HCSharedEvaluation::HCSharedEvaluation;

    private:
        friend class ProcessHCRule;
        bool m_done = false;
    };

private:
    struct Digests;
    // Only the processes the real user can see, listed once for all the
    // complete rules: each gets its result, and m_listed false when the
    // list could not be read to its end.
    static void evaluateTogether(const std::vector<ProcessHCRule*>& rules);
    // Of a process of the name whose executable is held (exe) with the
    // checksums taken of it (d, null when none was wanted or could be taken).
    _eProcessRuleEvalResults judge(bool exe, const Digests* d) const;

    std::string m_processStr;
    bool m_flag = REQUIRE_EXISTENCE;
    std::vector<std::string> m_cksumList;
    std::vector<std::string> m_sha256cksumList;
    bool m_complete = false;
    _eProcessRuleEvalResults m_result = eProcessNotFound;
    bool m_listed = false;
};
