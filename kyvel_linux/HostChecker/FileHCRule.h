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

private:
    bool evaluateHere(std::string& error);
    _eFileRuleEvalResults findFile();
    bool fetchMatchingFileName(const std::string& dir, const std::string& pattern, std::vector<std::string>& out);
    _eFileRuleEvalResults checkCandidate(const std::string& path);

    std::string m_pattern;
    uint32_t m_age = 0xFFFFFFFFu;
    std::vector<std::string> m_cksumList;
    std::vector<std::string> m_sha256cksumList;
    bool m_flag = REQUIRE_EXISTENCE;
    bool m_complete = false;
};
