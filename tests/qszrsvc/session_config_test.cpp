// Pieces of the configuration step that need no host: the gateway's DNS
// suffix text split into suffixes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "xplatform/qszrsvc/IpsecSession.h"

namespace {

std::vector<std::string> split(const char* text) {
    QSList list;
    list.setFreeCallback(free);
    IpsecSessionSplitDnsSuffixes(text, list);
    std::vector<std::string> out;
    for (QSListItem* it = list.getHead(); it; it = list.getNext(it))
        out.push_back(static_cast<const char*>(list.getValue(it)));
    return out;
}

TEST(DnsSuffixes, SplitTable) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"corp.test", {"corp.test"}},
        {"a.test b.test", {"a.test", "b.test"}},
        {"a.test,b.test", {"a.test", "b.test"}},
        {"a.test, b.test", {"a.test", "b.test"}},
        // Blanks around a piece are not part of it (a comma holds the split).
        {" a.test ,b.test ", {"a.test", "b.test"}},
        {"a.test\t, b.test", {"a.test", "b.test"}},
        {",, a.test,,, ,b.test,", {"a.test", "b.test"}},
        {"   ", {}},
        {"", {}},
        // Blanks and commas in one text: every blank or comma separates.
        {"a b,c", {"a", "b", "c"}},
        {"corp.test lab.test,other.test", {"corp.test", "lab.test", "other.test"}},
        {"corp.test\tlab.test ,\tother.test", {"corp.test", "lab.test", "other.test"}},
        // A piece that is no host name is kept here; resolv.conf refuses it alone.
        {"a.test b;c,d.test", {"a.test", "b;c", "d.test"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, split(c.text)) << "\"" << c.text << "\"";
}

}  // namespace
