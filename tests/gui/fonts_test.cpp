// The lab's desktop draws the names the tests show: fontconfig (which
// WebKit asks) has a font for every CJK character of them, so no name is
// screenshotted as empty boxes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

// Code points of UTF-8 text.
std::vector<unsigned> codePoints(const std::string& s) {
    std::vector<unsigned> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        unsigned cp = n == 1 ? c : c & (0xff >> (n + 1));
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3f);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The font families fontconfig lists as covering the code point.
std::string familiesFor(unsigned cp) {
    char cmd[128];
    snprintf(cmd, sizeof cmd, "/usr/bin/fc-list ':charset=%x' family 2>/dev/null", cp);
    FILE* p = popen(cmd, "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

TEST(GuiFonts, TheNonAsciiNamesOfTheScreenshotsHaveGlyphs) {
    // The CJK parts of the names in the window's table and the walk's last connections.
    const std::string names[] = {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "B\xc3\xbcro \xc3\x84rzte \xe6\x97\xa5\xe6\x9c\xac"};
    for (const std::string& name : names)
        for (unsigned cp : codePoints(name))
            if (cp >= 0x80) {
                EXPECT_NE("", familiesFor(cp)) << "no font has U+" << std::hex << cp;
            }
}

}  // namespace
