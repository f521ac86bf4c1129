// Process-wide state of the graphical client, shared by its parts.
#pragma once

#include <gtk/gtk.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class KyvelCert;

struct timerVars_t {
    time_t timeElapsed;
    time_t sessionEndTime;
};

struct connEntry {
    char title[1024];
    char baseUrl[1024];
    char connNumStr[1024];
    timerVars_t timerVars;
    char preferredCert[1024];
};

struct signalData {
    GtkWidget* mainWindow;
    char* baseUrl;
    bool proxyUsed;
    bool localPage;  // a page of the install folder: it may reach the bridge
};
// A view's signal data (object data of the view): set while its window
// lives, gone (freed) as soon as the window or the view is being destroyed.
constexpr const char kSignalDataKey[] = "kyvel-signal-data";

extern connEntry g_activeConnEntry;
extern WebKitWebView* gMainWebView;
extern WebKitWebView* gVpnWebView;
extern GtkWidget* gVpnWindow;
extern GtkWidget* gWindowTobeDestroyed;
extern WebKitWebContext* gSignInContext;  // one ephemeral context per sign-in
extern GTlsCertificate* gClientCert;
extern std::vector<KyvelCert*> gMatchingCerts;

extern uint8_t gAuthComplete, postAuth, isFailPageLoaded, isAppLaunched;
extern std::atomic<int> g_compliance_status;
extern std::atomic<int> connection_status;

// Guards the tunnel strings below and the proxy globals: the connection
// thread sets and frees them, the GTK thread reads them for sign-out and
// upload.
extern std::mutex g_stateLock;
extern char* g_proxy;
extern int g_proxyPort;
extern char* g_proxyUsername;
extern char* g_proxyPasswd;
extern char* g_proxyDomain;
extern bool g_proxy_auth_needed;
extern char* g_host;
extern char* g_cookies;
extern char* g_host_ip;
extern int svc_pid;
extern int g_exitStatus;

// Folder holding html/ (ends in '/').
extern std::string g_installDir;
std::string pageUrl(const char* page);
bool isInstalledPageUrl(const char* uri);

WebKitWebView* openNewWindow(const char* url, bool isMainWindow, bool isRedirect, bool isVpnWindow);
WebKitWebView* AddConnection();
// The sign-in window carries the connection it signs in to while that
// sign-in is on its way: from her Connect until its window is hidden (the
// tunnel launched, the failure page) or gone, or its page failed to load,
// did not load in time, was an error page or could not be shown, or its web
// process ended.
void signInStarted(GtkWidget* window, const std::string& name, const std::string& url);
bool signInOnItsWay(const std::string& name, const std::string& url);
// Around a wait of the GTK thread that is not the gateway's (the host-check
// child, her answer): the sign-in's load bound stops, and starts afresh
// after the last hold ends. Holds nest.
void holdSignInBounds();
void releaseSignInBounds();
// Object data of a view whose last host check failed: a sign-in that then
// ends for want of an answer ends for that check.
constexpr const char kCheckFailedKey[] = "kyvel-check-failed";
// Brings that sign-in's window to the front, with the time of her last press
// in the main window; false when none is on its way.
bool presentSignIn(const std::string& name, const std::string& url);
// The hidden sign-in window that the next connection destroys (held weakly).
void setWindowTobeDestroyed(GtkWidget* window);
void showClientCertsList();
void runScript(WebKitWebView* view, const std::string& script);
// Ends the main loop; the close begins: from then on the window and its
// editors take no new change or action (the pages are told).
void quitProgram(int status);
extern bool gWindowClosing;

// Page bridge.
void JSConsoleCb(WebKitUserContentManager* ucm, WebKitJavascriptResult* msg, gpointer view);
void bridgeHandleText(WebKitWebView* sender, const char* text);

// Sign-in watching and tunnel.
void watchRequest(WebKitWebView* view, const char* uri, WebKitPolicyDecision* decision);
// The watcher holds a navigation decision of a view; then it has made it
// (loadAsked: and asked the view for a load of its own in its place).
void signInDecisionPending(WebKitWebView* view);
void signInDecisionMade(WebKitWebView* view, bool loadAsked);
bool initiatePreAuthHostCheck(const std::string& cookies, const char* url, std::string& returned, bool preAuth);
void launchTunnel(const std::string& cookies);
// Joins the last connection thread when it has ended; false while it runs.
bool joinFinishedConnThread();
int getPID(const char* name);
void killKyvelsvc();
bool readActiveConnectionStatus(std::string& out);
// The connection the status speaks of: the one whose tunnel was launched
// last (gen 0 and empty names before the first launch). A sign-in that has
// not launched its tunnel has no status of its own.
struct StatusConnection {
    unsigned gen;
    std::string title, baseUrl;
};
StatusConnection statusConnection();
bool readComplianceStatus(std::string& out);
bool signOutActive();

// Client certificates.
gboolean authenticateCb(WebKitWebView* view, WebKitAuthenticationRequest* req, gpointer);
// "load-failed": a page whose connection WebKit gave up while the certificate was chosen loads again.
gboolean certLoadFailedCb(WebKitWebView* view, WebKitLoadEvent ev, gchar* uri, GError* error, gpointer);
