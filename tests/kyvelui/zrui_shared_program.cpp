// A program as kyvelUi links the shared library: it defines what the library
// takes, exports it with the library's dynamic list, and installs the one
// default log that the library's lines must reach. Exit 0 when they do.
#include <stdio.h>
#include <string.h>

#include <string>

#include "kyvel_linux/libkyvelui/ZRUI.h"
#include "xplatform/qsxp/QSLog.h"

char* g_host = nullptr;
char* g_cookies = nullptr;
char* g_cert_hash = nullptr;
int g_zrsvc_log_level = 30;
ZruiInfo g_zrui_info;
ZruiCfg g_zrui_cfg;
int svc_pid = 0;
static int s_gui_calls = 0;
void zrgui_update_connection_status(int, int) {}
void zrui_create_gui_thread() { ++s_gui_calls; }
void zrgui_zrsvc_terminated() {}

static std::string s_lines;
static int capture(QSLogRef, _QSLogCallBackEventType, int, const char* line, void*) {
    s_lines += line ? line : "";
    s_lines += "\n";
    return 0;
}

int main() {
    QSLogRef log = QSLogCreate("Kyvel Secure", "Kyvel", "kyvelsvc");
    QSLogSetLevel(log, kQSLogPara);
    QSLogSetCallBack(log, capture);
    QSLogSetDefault(log);
    ZRUI ui;
    // The library logs a refused cookie and calls back into the program.
    bool refused = !ui.init("gw", nullptr, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    bool made = ui.init("gw", nullptr, "QSID=1", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    bool logged = s_lines.find("Null Parameter") != std::string::npos;
    printf("refused %d made %d gui calls %d logged %d\n", refused, made, s_gui_calls, logged);
    return refused && made && s_gui_calls == 1 && logged ? 0 : 1;
}
