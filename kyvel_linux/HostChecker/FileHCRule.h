// Host-check rule for files: a file matching a path pattern, optionally no
// older than a number of days and with a listed MD5 or SHA-256, is required
// or denied. Also the delete remediation.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kyvel_linux/HostChecker/HCRule.h"

enum _eFileRuleEvalResults { eFileFound = 0, eFileFoundTooOld = 1, eFileFoundBadCksum = 2, eFileNotFound = 5 };

class FileHCRule : public HCRule {
public:
    FileHCRule(strHash& props, int ruleNum);
    // With the real user's rights (in a child of a set-user-id program):
    // what the user cannot see is not found, what the user cannot read has no
    // matching checksum.
    bool evaluateRule(std::string& error) override;
    bool readsFiles() const override { return true; }

    static bool deleteFile(const std::string& path);
    static void extractDirNameAndFileName(const std::string& path, std::string& dir, std::string& file);

    // The first of its rules to be evaluated lists its folder once for all
    // of them whose patterns name that folder: a folder is listed once in an
    // evaluation, not once per rule; an exact name is looked up once for all
    // the rules that name it. Rules outside it look for themselves.
    class SharedListing : public HCSharedEvaluation<FileHCRule> {
    public:
        explicit SharedListing(std::vector<FileHCRule*> rules);
    };

private:
    bool evaluateHere(std::string& error);
    _eFileRuleEvalResults findFile();
    // Lists dir once for the rules and judges each entry as it is read,
    // against the rules not yet met by an earlier one: each rule gets its
    // result, and the listing ends once every rule has one that stands.
    // Each entry counts against the exchange's folder entries.
    static void evaluateTogether(const std::string& dir, const std::vector<FileHCRule*>& rules);
    // An exact name is looked up in dir without a listing, which no folder
    // entry is counted for; its result for each of the rules.
    static void lookUpTogether(const std::string& dir, const std::string& name, const std::vector<FileHCRule*>& rules);
    // True when name holds nothing a pattern gives meaning to.
    static bool exactName(const std::string& name);
    // One file that matched the rules' names: its result for each.
    static void judgeCandidate(const std::string& path, const std::vector<FileHCRule*>& rules);
    // Splits the pattern; logs what is wrong with it only when asked.
    bool splitPattern(std::string& dir, std::string& file, bool log) const;

    std::string m_pattern;
    uint32_t m_age = 0xFFFFFFFFu;
    std::vector<std::string> m_cksumList;
    std::vector<std::string> m_sha256cksumList;
    bool m_flag = REQUIRE_EXISTENCE;
    bool m_complete = false;
    _eFileRuleEvalResults m_result = eFileNotFound;
    bool m_judged = false;  // by a shared listing, in this evaluation
};
