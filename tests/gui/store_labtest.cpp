// The main page's saves of the connection store in the real kyvelUi: a save
// the program refuses is told to the page.
// TIMEOUT: 300
#include <gtest/gtest.h>

#include "tests/gui/GuiGateway.h"
#include "tests/lab/Lab.h"

namespace {

using namespace guigw;

const int kDisplay = 11;

class StorePage : public guilab::WindowLab {};

int failedSaveIsTold() {
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-save"));
    if (::testing::Test::HasFailure()) return 1;
    struct Case {
        const char* firstEntry;
        const char* details;
        const char* alert;
    } cases[] = {
        {"y", "{\"connName\":\"a\",\"baseUrl\":", "Connection details are not one JSON object"},
        {"n", "[\"connName\",\"baseUrl\"]", "Connection details are not one JSON object"},
    };
    for (const Case& c : cases) {
        size_t mark = ui.rec.all.size();
        ui.rec.post("kyvelUi", msg({{"command", "WriteConnectionsToStore"},
                                    {"firstEntry", c.firstEntry},
                                    {"connDetails", c.details}}));
        long ans = ui.rec.waitFn(mark, "kyvelUi", "raiseAlert");
        EXPECT_GE(ans, 0) << c.details;
        if (ans >= 0) {
            EXPECT_EQ(c.alert, ui.rec.all[ans].arg(0));
        }
    }
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(StorePage, FailedSaveIsTold) { EXPECT_EQ(0, m_lab->runInClient(failedSaveIsTold, 240)); }
