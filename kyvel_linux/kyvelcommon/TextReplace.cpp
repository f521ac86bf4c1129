/*
 * Replaces only the first occurrence of from in text; false when from is empty or absent.
 */
#include "kyvel_linux/kyvelcommon/KyvelCommon.h"

bool replace(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return false;
    size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}
