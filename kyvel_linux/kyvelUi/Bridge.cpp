// The page bridge: commands posted by the program's own pages.
#include <jansson.h>
#include <netdb.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "kyvel_linux/ConnStore/KyvelCert.h"
#include "kyvel_linux/kyvelUi/KyvelUiState.h"
#include "kyvel_linux/kyvelUi/PageBridge.h"
#include "kyvel_linux/kyvelUi/SessionTimeout.h"
#include "kyvel_linux/kyvelUi/StoreSave.h"
#include "kyvel_linux/libkyvelui/ZRUI.h"
#include "xplatform/qsxp/QSLog.h"

#define UI_EVENT "kyvelui"

extern ZRUI* g_zrui;

namespace {

// The session whose time-out the gateway could not give (its cookie text):
// not asked again (from the GTK thread, every poll) until the next sign-in.
bool g_sessionTimeoutFailed = false;
std::string g_sessionTimeoutFailedFor;

// The session timer of the tunnel's connection, anew for each launch.
timerVars_t g_tunnelTimer;
unsigned g_tunnelTimerGen = 0;
// The launch the user signed out of: it shows as disconnected from then on.
unsigned g_signedOutGen = 0;

// The status connection when `name` is it; its timer then in *tv.
bool isStatusConnection(const std::string& name, StatusConnection& sc, timerVars_t** tv) {
    sc = statusConnection();
    if (sc.gen != g_tunnelTimerGen) {
        g_tunnelTimerGen = sc.gen;
        g_tunnelTimer = timerVars_t();
    }
    *tv = &g_tunnelTimer;
    return sc.gen != 0 && sc.gen != g_signedOutGen && !name.empty() && name == sc.title;
}

void copyField(char* dst, size_t size, const std::string& src) {
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

bool resolves(const std::string& host) {
    if (host.empty()) return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
    freeaddrinfo(res);
    return true;
}

void destroySender(WebKitWebView* sender) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(sender));
    if (top && gtk_widget_is_toplevel(top)) gtk_widget_destroy(top);
}

void refreshCertsFromStore() {
    FILE* fp = open_connection_store_for_read();
    if (!fp) return;
    std::string line;
    while (read_next_line_from_fp(fp, line)) {
        json_t* o = load_json(line.c_str());
        if (!o) {
            QSLOG(UI_EVENT, kQSLogError, "Unable to load Json Parser");
            continue;
        }
        json_t* name = json_object_get(o, "connName");
        json_t* cert = json_object_get(o, "preferredCert");
        if (json_is_string(name))
            runScript(gMainWebView, jsCall("updateCert", {json_string_value(name),
                                                          json_is_string(cert) ? json_string_value(cert) : ""}));
        json_decref(o);
    }
    fclose(fp);
}

void fetchAdvConnDetails(WebKitWebView* sender, const BridgeCommand& c) {
    const std::string& name = c.get("connName");
    uint32_t connected = 0;
    StatusConnection sc;
    timerVars_t* tv;
    if (isStatusConnection(name, sc, &tv)) {
        std::string st;
        readActiveConnectionStatus(st);
        connected = st == "Connected";
        QSLOG(UI_EVENT, kQSLogDebug, "Active connection: %s", name.c_str());
    } else {
        QSLOG(UI_EVENT, kQSLogDebug, "Inactive connection: %s", name.c_str());
    }
    time_t now = time(nullptr);
    tv->timeElapsed = now;
    uint64_t left = now < tv->sessionEndTime ? (uint64_t)(tv->sessionEndTime - now) : 0;
    pthread_mutex_lock(&g_gui_info_lock);
    ZruiInfo info = g_zrui_info;
    ZruiCfg cfg = g_zrui_cfg;
    pthread_mutex_unlock(&g_gui_info_lock);
    runScript(sender, jsCall("setAdvancedConnDetails",
                             {connected, name, info.bytes_rx, info.bytes_tx, info.encr_type, info.compr_type,
                              info.zr_mode, cfg.ip_addr, left}));
}

void uploadLogs(WebKitWebView* sender) {
    std::string ip, cookies, host;
    {
        std::lock_guard<std::mutex> lk(g_stateLock);
        if (g_host_ip) ip = g_host_ip;
        if (g_cookies) cookies = g_cookies;
        if (g_host) host = g_host;
    }
    const char* text = "Please try to upload logs after connecting to VPN";
    if (!ip.empty()) {
        int r = zr_uploadLogs(ip.c_str(), nullptr, cookies.c_str(), nullptr, -1, nullptr, nullptr, nullptr,
                              host.empty() ? nullptr : host.c_str());
        text = r == 0 ? "Log upload successful" : "Log upload failed";
    }
    runScript(sender, jsCall("raiseAlert", {text}));
    QSLOG(UI_EVENT, kQSLogInfo, "Got request to upload logs");
}

void setLogging(int level) {
    if (g_zrui) g_zrui->setLogLevel(level);
    QSLogSetLevel(QSLogGetDefault(), level);
    QSLOG(UI_EVENT, kQSLogInfo, level == 50 ? "Got request to enable detailed logging"
                                            : "Got request to enable Normal logging");
}

void startVpn(WebKitWebView* sender, const BridgeCommand& c) {
    const std::string& url = c.get("baseUrl");
    // One sign-in for each Connect she means: the rest of a double click, a
    // second Enter or press, would tear down the window she signs in with
    // and start it again.
    if (presentSignIn(c.get("connName"), url)) {
        QSLOG(UI_EVENT, kQSLogInfo, "A sign-in of this connection is already on its way: its window comes forward");
        return;
    }
    isFailPageLoaded = 0;
    g_sessionTimeoutFailed = false;
    memset(&g_activeConnEntry, 0, sizeof g_activeConnEntry);
    copyField(g_activeConnEntry.title, 255, c.get("connName"));
    copyField(g_activeConnEntry.baseUrl, sizeof g_activeConnEntry.baseUrl, url);
    copyField(g_activeConnEntry.connNumStr, 255, c.get("connNum"));
    // The preferred certificate stays in the store: a failed sign-in or a
    // crash must not lose the user's choice.
    get_default_cert_for_connection(g_activeConnEntry.title, g_activeConnEntry.preferredCert);

    std::string host = hostFromBaseUrl(url);
    if (!resolves(host)) {
        runScript(sender, jsCall("raiseAlert", {"Unable to resolve domain name"}));
        QSLOG(UI_EVENT, kQSLogError, "Error unable to resolve host %s\n", host.c_str());
        return;
    }
    g_compliance_status = 0;
    if (GtkWidget* hidden = gWindowTobeDestroyed) {
        setWindowTobeDestroyed(nullptr);
        gtk_widget_destroy(hidden);
    }
    if (gVpnWindow) gtk_widget_destroy(gVpnWindow);
    if (gClientCert) {
        g_object_unref(gClientCert);
        gClientCert = nullptr;
    }
    // A fresh memory-only context per sign-in: its cookies die with it.
    if (gSignInContext) g_object_unref(gSignInContext);
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new_ephemeral();
    webkit_website_data_manager_set_tls_errors_policy(mgr, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    gSignInContext = webkit_web_context_new_with_website_data_manager(mgr);
    webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(mgr),
                                            WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
    g_object_unref(mgr);
    openNewWindow(url.c_str(), false, false, true);
    signInStarted(gVpnWindow, c.get("connName"), url);
    QSLOG(UI_EVENT, kQSLogInfo, "About to start VPN connection: %s, baseUrl: %s", g_activeConnEntry.title,
          g_activeConnEntry.baseUrl);
}

void disconnect(const BridgeCommand& c) {
    unsigned gen = statusConnection().gen;
    bool ok = signOutActive();
    QSLOG(UI_EVENT, kQSLogInfo, "Got disconnect request, retVal: %d", ok ? 1 : 0);
    if (ok) {
        g_signedOutGen = gen;
        isAppLaunched = 0;
        runScript(gMainWebView, jsCall("connDisconnected", {c.get("connNum")}));
        memset(&g_activeConnEntry, 0, sizeof g_activeConnEntry);
    }
    refreshCertsFromStore();
}

void showCollapseScreen(const BridgeCommand& c) {
    // Only the connection whose tunnel was launched last has a status: a
    // newer sign-in, abandoned or not, does not hide that tunnel's.
    std::string status = "Disconnected", compliance;
    StatusConnection sc;
    timerVars_t* tvp;
    if (isStatusConnection(c.get("connName"), sc, &tvp)) {
        readActiveConnectionStatus(status);
        readComplianceStatus(compliance);
    }
    // Her Connect has opened a sign-in that has not ended.
    if (status == "Disconnected" && signInOnItsWay(c.get("connName"), c.get("baseUrl"))) status = "Signing in";
    runScript(gMainWebView, jsCall("AddCollapseData", {status, c.get("baseUrl"), c.get("connNum"),
                                                       c.get("connName"), compliance}));
    if (status != "Connected") return;
    time_t now = time(nullptr);
    timerVars_t& tv = *tvp;
    std::string cookies;
    {
        std::lock_guard<std::mutex> lk(g_stateLock);
        if (g_cookies) cookies = g_cookies;
    }
    bool failedBefore = g_sessionTimeoutFailed && cookies == g_sessionTimeoutFailedFor;
    if (!failedBefore && (tv.timeElapsed == 0 || tv.timeElapsed > tv.sessionEndTime)) {
        // Asked of the tunnel's connection, never of a URL the page names.
        long secs = querySessionTimeout(sc.baseUrl.c_str(), cookies);
        tv.sessionEndTime = secs > 0 ? now + secs : 0;
        g_sessionTimeoutFailed = secs <= 0;
        g_sessionTimeoutFailedFor = g_sessionTimeoutFailed ? cookies : std::string();
    }
    tv.timeElapsed = now;
}

void showClientCerts(WebKitWebView* sender) {
    for (KyvelCert* cert : gMatchingCerts) {
        const cert_details_t& d = cert->cert_details.details;
        runScript(sender, jsCall("AddCertificatesToTable",
                                 {cert->cert_details.cert_name, d.subject_name, d.issuer_name, d.expiry_date,
                                  d.common_name}));
    }
}

void handleSelectedCert(const BridgeCommand& c) {
    copyField(g_activeConnEntry.preferredCert, sizeof g_activeConnEntry.preferredCert,
              c.get("selectedCertIssuerName"));
    if (gClientCert) g_object_unref(gClientCert);
    gClientCert = nullptr;
    KyvelCert* cert = get_kyvel_cert_obj_for_id(g_activeConnEntry.preferredCert);
    if (cert) gClientCert = get_tls_certificate(cert);
    gMatchingCerts.clear();
    if (gVpnWebView) webkit_web_view_load_uri(gVpnWebView, g_activeConnEntry.baseUrl);
    if (gVpnWindow) gtk_widget_show_all(gVpnWindow);
}

// The requests a page repeats by itself (the status of the selected row,
// the details page's figures, every 2 s): one refused is said once, not at
// every repeat. The last one refused of each is kept with its view.
bool repeatsLastRefused(WebKitWebView* sender, const char* text) {
    if (!sender || !text) return false;
    json_error_t err;
    json_t* root = json_loads(text, 0, &err);
    const char* cmd = json_string_value(json_object_get(root, "command"));
    std::string name = cmd ? cmd : "";
    json_decref(root);
    if (name != "ShowCollapseScreen" && name != "FetchAdvConnDetails") return false;
    std::string t = text;
    std::string key = std::to_string(t.size()) + ":" + std::to_string(std::hash<std::string>()(t));
    std::string slot = "kyvel-last-refused-" + name;
    const char* last = static_cast<const char*>(g_object_get_data(G_OBJECT(sender), slot.c_str()));
    if (last && key == last) return true;
    g_object_set_data_full(G_OBJECT(sender), slot.c_str(), g_strdup(key.c_str()), g_free);
    return false;
}

}  // namespace

void bridgeHandleText(WebKitWebView* sender, const char* text) {
    QSLOG(UI_EVENT, kQSLogPara, "Message received from javascript: %s", text ? text : "");
    BridgeCommand c;
    BridgeParse p = parseBridgeMessage(text, c);
    if (p != BridgeParse::kOk) {
        // A page that repeats a refused message by itself (the status of the
        // selected row every 2 s) is told once, not at every repeat.
        if (p == BridgeParse::kTooLong && repeatsLastRefused(sender, text)) {
            QSLOG(UI_EVENT, kQSLogDebug, "Page command refused again: %s", bridgeParseText(p));
            return;
        }
        if (p == BridgeParse::kNotJson) QSLOG(UI_EVENT, kQSLogError, "Unable to load Json Parser, message: %s", text);
        else QSLOG(UI_EVENT, kQSLogError, "Page command refused: %s", bridgeParseText(p));
        // An over-long sign-in URL is refused aloud rather than opened cut.
        if (p == BridgeParse::kTooLong) runScript(sender, jsCall("raiseAlert", {"The entry is too long"}));
        return;
    }
    const std::string& cmd = c.command;
    // Once the close has begun nothing new is done: what is still to be
    // kept was made one change of the store and must stay all there is. She
    // may still read and close.
    if (gWindowClosing && cmd != "closeUI" && cmd != "ConfigCancel" && cmd != "ShowCollapseScreen" &&
        cmd != "FetchAdvConnDetails") {
        QSLOG(UI_EVENT, kQSLogInfo, "The window is closing: \"%s\" refused", cmd.c_str());
        const char* said = cmd == "ConfigOK" ? "The window is closing: this connection was not added."
                                             : "The window is closing: nothing more is done.";
        runScript(sender, jsCall("raiseAlert", {said}));
        return;
    }
    if (cmd == "FetchAdvConnDetails") fetchAdvConnDetails(sender, c);
    else if (cmd == "UploadLogs") uploadLogs(sender);
    else if (cmd == "SetDetailedLogging") setLogging(50);
    else if (cmd == "SetNormalLogging") setLogging(30);
    else if (cmd == "AddConnection") AddConnection();
    else if (cmd == "EditConnection")
        QSLOG(UI_EVENT, kQSLogDebug, "Executing JScript: %s",
              jsCall("populateConnDetails", {c.get("connName"), c.get("baseUrl"), c.get("connNum")}).c_str());
    else if (cmd == "ConfigCancel") destroySender(sender);
    else if (cmd == "ConfigOK") {
        runScript(gMainWebView, jsCall("AddConnectionToTable",
                                       {c.get("connName"), c.get("baseUrl"), c.get("connNum"), uint32_t(1)}));
        destroySender(sender);
    } else if (cmd == "startVpn") startVpn(sender, c);
    else if (cmd == "Disconnect") disconnect(c);
    else if (cmd == "ShowCollapseScreen") showCollapseScreen(c);
    else if (cmd == "WriteConnectionsToStore" || cmd == "SaveConnections") storeSaveFromPage(sender, c);
    else if (cmd == "showClientCerts") showClientCerts(sender);
    else if (cmd == "HandleSelectedCert") handleSelectedCert(c);
    else if (cmd == "FetchConnectionsFromStore") showStoreConnections();
    else if (cmd == "closeUI") {
        if (signOutActive()) {
            QSLOG(UI_EVENT, kQSLogInfo, "Succesfully signed out from kyvel");
            killKyvelsvc();
        }
        quitProgram(1);
    }
}

void JSConsoleCb(WebKitUserContentManager*, WebKitJavascriptResult* msg, gpointer view) {
    JSCValue* v = webkit_javascript_result_get_js_value(msg);
    if (!jsc_value_is_string(v)) {
        QSLOG(UI_EVENT, kQSLogError, "Page command refused: %s", "not a text");
        return;
    }
    char* text = jsc_value_to_string(v);
    bridgeHandleText(WEBKIT_WEB_VIEW(view), text);
    g_free(text);
}
