// Small file helpers shared by the test programs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testfiles {

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates and writes in place (an existing file keeps its inode); a mode
// other than -1 is then set.
inline bool writeFile(const std::string& path, const std::string& text, int mode = -1) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    bool ok = out.good();
    if (mode != -1) ok = chmod(path.c_str(), mode_t(mode)) == 0 && ok;
    return ok;
}

// True when anything, a dangling link included, has this name.
inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace testfiles
