/*
 * Evaluates a host-check rule that requires or denies a file matching a path pattern, with an
 * optional age limit and lists of MD5 or SHA-256 checksums, and deletes a file as a remediation.
 * The constructor fills the rule from numbered properties. evaluateRule runs evaluateHere in a
 * worker child; evaluateHere calls findFile and turns its result into pass or fail. findFile
 * splits the pattern, expanding <%NAME%> folder components, then either looks up an exact name or
 * lists the folder, and judgeCandidate judges each matching file. Under a SharedListing the first
 * rule evaluated settles every unjudged rule that names the same folder and the same kind of name,
 * so later rules return the stored m_result.
 */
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

#include <utility>

#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "kyvel_linux/HostChecker/HCFileAccess.h"
#include "kyvel_linux/HostChecker/HCUserWorker.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelsvc"

// A missing file or flag property returns early with m_complete false, which evaluateHere reports
// as an incomplete rule. Checksum lists are lowercased and split on commas. An absent or empty age
// leaves m_age at 0xFFFFFFFF, which the age checks treat as no limit.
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

namespace {

// See extractDirNameAndFileName; log: say why a directory came out empty.
void splitPath(const std::string& path, std::string& dir, std::string& file, bool log) {
    // dirname and basename may modify the buffer they are given, so each gets its own terminated
    // copy of the path.
    std::vector<char> a(path.begin(), path.end()), b(path.begin(), path.end());
    a.push_back('\0');
    b.push_back('\0');
    // For "/opt/<%HOME%>/a.txt", dirPart is "/opt/<%HOME%>" and file is "a.txt".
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
        // A component holding "<%" must end in "%>" and be at least four characters long. The name
        // between is looked up with hc::savedEnv: "<%HOME%>" (8 characters) gives substr(2, 4) =
        // "HOME". Any failure leaves dir empty, which splitPattern and deleteFile treat as an
        // invalid path.
        if (c.size() < 4 || c.compare(c.size() - 2, 2, "%>") != 0) {
            if (log) QSLOG(EV, kQSLogError, "Not a proper environment variable format");
            dir.clear();
            return;
        }
        std::string value;
        if (!hc::savedEnv(c.substr(2, c.size() - 4).c_str(), value)) {
            if (log) QSLOG(EV, kQSLogError, "Unable to expand environment variable");
            dir.clear();
            return;
        }
        dir += value;
    }
}

}  // namespace

void FileHCRule::extractDirNameAndFileName(const std::string& path, std::string& dir, std::string& file) {
    splitPath(path, dir, file, true);
}

bool FileHCRule::splitPattern(std::string& dir, std::string& file, bool log) const {
    splitPath(m_pattern, dir, file, log);
    return !dir.empty() && !file.empty();
}

// Clearing m_judged on every rule keeps results from an earlier evaluation from being reused.
FileHCRule::SharedListing::SharedListing(std::vector<FileHCRule*> rules) : HCSharedEvaluation(std::move(rules)) {
    for (FileHCRule* r : this->rules()) r->m_judged = false;
}

void FileHCRule::evaluateTogether(const std::string& dir, const std::vector<FileHCRule*>& rules) {
    // A rule, the name pattern it matches entries against, and the letters
    // the pattern begins with, which a name must begin with to match.
    struct Open {
        FileHCRule* rule;
        std::string name;
        size_t literal;
    };
    std::vector<Open> open;
    for (FileHCRule* r : rules) {
        // Every rule starts as not found and judged, so an unopenable folder or a listing cut
        // short still leaves each rule with a result.
        r->m_result = eFileNotFound;
        r->m_judged = true;
        std::string d, name;
        r->splitPattern(d, name, false);
        // literal is the length of the prefix before the first glob character. For "report*.log"
        // it is 6, so strncmp rejects entries not starting with "report" without calling fnmatch.
        // An exact name gives its full length.
        size_t literal = name.find_first_of("*?[\\");
        open.push_back({r, name, literal == std::string::npos ? name.size() : literal});
    }
    int fd = hc::openDirectory(dir.c_str());
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        // When fdopendir fails, the descriptor still has to be closed here; after success,
        // closedir closes it.
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<FileHCRule*> hit;
    std::string full;
    // Within the exchange's deadline and its folder entries; no candidate
    // is kept, so nothing grows with the folder.
    while (!open.empty() && HCExchangeLimits::ok()) {
        struct dirent* e = readdir(d);
        // Each entry read is charged one folder entry before it is examined, "." and ".."
        // included. A spent budget or the end of the folder ends the listing.
        if (!e || !HCExchangeLimits::takeFolderEntries(1)) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        hit.clear();
        for (const Open& o : open)
            if (strncmp(o.name.c_str(), e->d_name, o.literal) == 0 && fnmatch(o.name.c_str(), e->d_name, 0) == 0)
                hit.push_back(o.rule);
        if (hit.empty()) continue;
        full = dir + "/" + e->d_name;
        if (!isFile(full.c_str())) continue;
        // Rules judged too old or with a bad checksum stay open, so a later matching file can
        // still give eFileFound. Such a rule ends with the result of the last matching file
        // judged.
        judgeCandidate(full, hit);
        // A rule met by a file stays met: the first file that passes wins.
        open.erase(std::remove_if(open.begin(), open.end(), [](const Open& o) { return o.rule->m_result == eFileFound; }),
                   open.end());
    }
    closedir(d);
}

void FileHCRule::judgeCandidate(const std::string& path, const std::vector<FileHCRule*>& rules) {
    struct stat st;
    // Age and digests come from this one descriptor, and one reading serves every rule.
    int fd = hc::openRegular(path.c_str(), &st);
    // A file that cannot be opened counts as not found for all of the rules.
    if (fd < 0) {
        for (FileHCRule* r : rules) r->m_result = eFileNotFound;
        return;
    }
    const time_t now = time(nullptr);
    // This first pass asks for digests only when some rule still within its age limit has a
    // checksum list, so a file too old for every rule is never read.
    bool md5 = false, sha = false;
    for (FileHCRule* r : rules) {
        if (r->m_age != 0xFFFFFFFFu && hc::ageDays(st.st_mtime, now) > r->m_age) continue;
        md5 = md5 || !r->m_cksumList.empty();
        sha = sha || !r->m_sha256cksumList.empty();
    }
    std::string md5Sum, shaSum;
    // Both digests come from one read when both are wanted. digested stays false when neither is
    // needed.
    const bool digested = (md5 || sha) && hc::digestFd(fd, md5 ? &md5Sum : nullptr, sha ? &shaSum : nullptr);
    close(fd);
    for (FileHCRule* r : rules) {
        const std::vector<std::string>& m = r->m_cksumList;
        const std::vector<std::string>& s = r->m_sha256cksumList;
        if (r->m_age != 0xFFFFFFFFu && hc::ageDays(st.st_mtime, now) > r->m_age) {
            r->m_result = eFileFoundTooOld;
        } else if (m.empty() && s.empty()) {
            r->m_result = eFileFound;
        } else if (!digested) {
            // When both lists are set, the message names MD5.
            QSLOG(EV, kQSLogError, m.empty() ? "Unable to calculate SHA256 checksum" : "Unable to calculate MD5 checksum");
            r->m_result = eFileFoundBadCksum;
        } else if ((!m.empty() && std::find(m.begin(), m.end(), md5Sum) == m.end()) ||
                   (!s.empty() && std::find(s.begin(), s.end(), shaSum) == s.end())) {
            // When both lists are set, the file's digests must appear in each: an MD5 match with a
            // SHA-256 mismatch is still eFileFoundBadCksum.
            r->m_result = eFileFoundBadCksum;
        } else {
            r->m_result = eFileFound;
        }
    }
}

void FileHCRule::lookUpTogether(const std::string& dir, const std::string& name, const std::vector<FileHCRule*>& rules) {
    for (FileHCRule* r : rules) {
        r->m_result = eFileNotFound;
        r->m_judged = true;
    }
    // Past the deadline or with a budget spent, every rule is left not found.
    if (!HCExchangeLimits::ok()) return;
    // Found only where a listing would show it: in a folder the user may list.
    int fd = hc::openDirectory(dir.c_str());
    // The folder is opened only to check that it can be listed, then closed at once. The name
    // itself is checked with isFile, and no folder entry is charged.
    if (fd < 0) return;
    close(fd);
    const std::string full = dir + "/" + name;
    if (isFile(full.c_str())) judgeCandidate(full, rules);
}

bool FileHCRule::exactName(const std::string& name) { return name.find_first_of("*?[\\") == std::string::npos; }

_eFileRuleEvalResults FileHCRule::findFile() {
    std::string dir, file;
    // An unsplittable pattern is logged and gives eFileNotFound without marking any rule judged.
    if (!splitPattern(dir, file, true)) return eFileNotFound;
    const HCSharedEvaluation<FileHCRule>* shared = SharedListing::holding(this);
    // Another rule's listing or look-up in this evaluation has already settled this one.
    if (shared && m_judged) return m_result;
    // The rules of the evaluation that ask the same of this folder, this one
    // among them: one listing for the patterns, one look-up for each exact name.
    const bool exact = exactName(file);
    std::vector<FileHCRule*> same;
    if (!shared) {
        same.push_back(this);
    } else {
        std::string d, f;
        // This rule passes the filter itself (complete, unjudged, same split), so the call below
        // sets its m_result. Exact names group only with the identical name; patterns group with
        // every other pattern on the same folder.
        for (FileHCRule* r : shared->rules())
            if (r->m_complete && !r->m_judged && r->splitPattern(d, f, false) && d == dir &&
                (exact ? f == file : !exactName(f)))
                same.push_back(r);
    }
    if (exact) lookUpTogether(dir, file, same);
    else evaluateTogether(dir, same);
    return m_result;
}

bool FileHCRule::evaluateRule(std::string& error) {
    // A collector evaluating many rules gives them one such child; a rule
    // evaluated on its own takes its own.
    HCUserWorker asUser([this](uint32_t, std::string& e) { return evaluateHere(e); });
    bool met = false;
    std::string e;
    // A false return means the child gave no result, so met and e are not used. The callback
    // ignores its uint32_t argument, and 0 is passed.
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
    // For a required file only eFileFound passes. For a denied file only eFileFound fails, so a
    // denied file that is too old, or whose checksum is not listed, passes.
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
    // A file that is already absent counts as deleted. Any other stat failure falls through to
    // remove, whose errno is logged.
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
