#include "kyvel_linux/HostChecker/FileHCRule.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "kyvel_linux/HostChecker/HCFileAccess.h"
#include "kyvel_linux/HostChecker/HCUserWorker.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelsvc"

FileHCRule::FileHCRule(strHash& props, int ruleNum) {
    std::string n = std::to_string(ruleNum);
    const std::string* v = ruleProperty(props, "file" + n, "File name missing in rule properties");
    if (!v) return;
    m_pattern = *v;
    if ((v = ruleProperty(props, "cksum" + n, "File MD5 checksum missing in rule properties")))
        split(lowercase(*v), ',', m_cksumList);
    if ((v = ruleProperty(props, "sha256cksum", "File SHA256 checksum missing in rule properties")))
        split(lowercase(*v), ',', m_sha256cksumList);
    if (!(v = ruleProperty(props, "flag" + n, "flag value missing in rule properties"))) return;
    m_flag = ruleNumber(*v) != 0;
    m_complete = true;
    if ((v = ruleProperty(props, "age" + n, "File age missing in rule properties")) && !v->empty())
        m_age = uint32_t(ruleNumber(*v));
}

void FileHCRule::extractDirNameAndFileName(const std::string& path, std::string& dir, std::string& file) {
    std::vector<char> a(path.begin(), path.end()), b(path.begin(), path.end());
    a.push_back('\0');
    b.push_back('\0');
    std::string dirPart = dirname(a.data());
    file = basename(b.data());
    std::vector<std::string> comps;
    split(dirPart, '/', comps);
    dir.clear();
    for (const std::string& c : comps) {
        dir += "/";
        if (c.find("<%") == std::string::npos) {
            dir += c;
            continue;
        }
        if (c.size() < 4 || c.compare(c.size() - 2, 2, "%>") != 0) {
            QSLOG(EV, kQSLogError, "Not a proper environment variable format");
            dir.clear();
            return;
        }
        std::string value;
        if (!hc::savedEnv(c.substr(2, c.size() - 4).c_str(), value)) {
            QSLOG(EV, kQSLogError, "Unable to expand environment variable");
            dir.clear();
            return;
        }
        dir += value;
    }
}

bool FileHCRule::fetchMatchingFileName(const std::string& dir, const std::string& pattern,
                                       std::vector<std::string>& out) {
    int fd = hc::openDirectory(dir.c_str());
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return false;
    }
    // A large folder is listed within the exchange's deadline.
    while (struct dirent* e = HCExchangeLimits::ok() ? readdir(d) : nullptr) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string full = dir + "/" + e->d_name;
        if (fnmatch(pattern.c_str(), e->d_name, 0) == 0 && isFile(full.c_str())) out.push_back(full);
    }
    closedir(d);
    return true;
}

_eFileRuleEvalResults FileHCRule::checkCandidate(const std::string& path) {
    struct stat st;
    // Age and digests come from this one descriptor.
    int fd = hc::openRegular(path.c_str(), &st);
    if (fd < 0) return eFileNotFound;
    _eFileRuleEvalResults r = eFileFound;
    std::string md5, sha;
    if (m_age != 0xFFFFFFFFu && hc::ageDays(st.st_mtime, time(nullptr)) > m_age) {
        r = eFileFoundTooOld;
    } else if (!m_cksumList.empty() || !m_sha256cksumList.empty()) {
        if (!hc::digestFd(fd, m_cksumList.empty() ? nullptr : &md5, m_sha256cksumList.empty() ? nullptr : &sha)) {
            QSLOG(EV, kQSLogError, m_cksumList.empty() ? "Unable to calculate SHA256 checksum"
                                                        : "Unable to calculate MD5 checksum");
            r = eFileFoundBadCksum;
        } else if (!m_cksumList.empty() &&
                   std::find(m_cksumList.begin(), m_cksumList.end(), md5) == m_cksumList.end()) {
            r = eFileFoundBadCksum;
        } else if (!m_sha256cksumList.empty() &&
                   std::find(m_sha256cksumList.begin(), m_sha256cksumList.end(), sha) == m_sha256cksumList.end()) {
            r = eFileFoundBadCksum;
        }
    }
    close(fd);
    return r;
}

_eFileRuleEvalResults FileHCRule::findFile() {
    std::string dir, file;
    extractDirNameAndFileName(m_pattern, dir, file);
    std::vector<std::string> candidates;
    if (dir.empty() || file.empty() || !fetchMatchingFileName(dir, file, candidates)) return eFileNotFound;
    _eFileRuleEvalResults r = eFileNotFound;
    for (const std::string& c : candidates) {
        if (!HCExchangeLimits::ok()) break;
        r = checkCandidate(c);
        if (r == eFileFound) break;
    }
    return r;
}

bool FileHCRule::evaluateRule(std::string& error) {
    // A collector evaluating many rules gives them one such child; a rule
    // evaluated on its own takes its own.
    HCUserWorker asUser([this](uint32_t, std::string& e) { return evaluateHere(e); });
    bool met = false;
    std::string e;
    if (!asUser.run(0, met, e)) {
        error = "File rule could not be evaluated with the user's rights";
        QSLOG(EV, kQSLogInfo, "Host checking failed, %s", error.c_str());
        return false;
    }
    if (!met) error = e;
    return met;
}

bool FileHCRule::evaluateHere(std::string& error) {
    QSLOG(EV, kQSLogInfo, "Evaluating File Rule");
    if (!m_complete) {
        error = kIncompleteRule;
        QSLOG(EV, kQSLogInfo, "Host checking failed, %s", error.c_str());
        return false;
    }
    _eFileRuleEvalResults r = findFile();
    const char* msg = nullptr;
    if (m_flag == REQUIRE_EXISTENCE) {
        if (r == eFileFoundTooOld) msg = "Detected file is older than expected";
        else if (r == eFileFoundBadCksum) msg = "checksum does not match";
        else if (r == eFileNotFound) msg = "Required file not found";
    } else if (r == eFileFound) {
        msg = "Denied file exists";
    }
    if (!msg) {
        QSLOG(EV, kQSLogInfo, "Host checking successful for file rule");
        return true;
    }
    error = msg;
    QSLOG(EV, kQSLogInfo, "Host checking failed, %s", msg);
    return false;
}

bool FileHCRule::deleteFile(const std::string& path) {
    std::string dir, file;
    extractDirNameAndFileName(path, dir, file);
    if (dir.empty() || file.empty()) {
        QSLOG(EV, kQSLogError, "Not a valid file path");
        return false;
    }
    std::string full = dir + "/" + file;
    struct stat st;
    if (stat(full.c_str(), &st) != 0 && errno == ENOENT) {
        QSLOG(EV, kQSLogError, "File to be deleted doesn't exist");
        return true;
    }
    if (remove(full.c_str()) != 0) {
        QSLOG(EV, kQSLogError, "Error deleting the file, errno: %d", errno);
        return false;
    }
    QSLOG(EV, kQSLogInfo, "Succesfully deleted the file");
    return true;
}
