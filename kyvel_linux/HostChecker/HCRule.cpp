/*
 * Helpers the host-check rules share: splitting delimited lists, digesting a file with MD5 or
 * SHA256, telling a non-directory from a directory, reading a decimal number, lowercasing, and
 * finding a rule property with an error logged when it is absent.
 */
#include "kyvel_linux/HostChecker/HCRule.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "kyvel_linux/HostChecker/HCFileAccess.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelsvc"

// Appends to tokens without clearing them; getline drops a trailing empty piece, so "a,b," gives a
// and b, and an empty s gives nothing.
void split(const std::string& s, char delim, std::vector<std::string>& tokens) {
    std::istringstream in(s);
    std::string piece;
    while (std::getline(in, piece, delim)) tokens.push_back(piece);
}

void splitKeepLast(const std::string& s, char delim, std::vector<std::string>& tokens) {
    split(s, delim, tokens);
    if (s.empty() || s.back() == delim) tokens.push_back(std::string());
}

bool getFileChecksum(const char* cksumType, const char* filename, char* cksumStr) {
    if (!cksumType || !filename || !cksumStr) return false;
    bool md5 = strcmp(cksumType, "MD5") == 0;
    if (!md5 && strcmp(cksumType, "SHA256") != 0) return false;
    int fd = hc::openRegular(filename, nullptr);
    if (fd < 0) return false;
    std::string d;
    bool ok = hc::digestFd(fd, md5 ? &d : nullptr, md5 ? nullptr : &d);
    close(fd);
    // The digest is appended with strcat, so cksumStr must already hold a terminated string with
    // room for it.
    if (ok) strcat(cksumStr, d.c_str());
    return ok;
}

bool isFile(const char* name) {
    if (!name) return false;
    DIR* d = opendir(name);
    if (d) {
        closedir(d);
        return false;
    }
    // Only a path that opendir refuses with ENOTDIR counts; a missing or unreadable path gives
    // false.
    return errno == ENOTDIR;
}

long ruleNumber(const std::string& value) { return strtol(value.c_str(), nullptr, 10); }

std::string lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

const std::string* ruleProperty(const strHash& props, const std::string& key, const char* missing) {
    auto it = props.find(key);
    if (it != props.end()) return &it->second;
    QSLOG(EV, kQSLogError, "%s", missing);
    return nullptr;
}
