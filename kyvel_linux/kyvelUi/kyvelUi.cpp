// The graphical client: start, windows and their web views, closing.
#include <X11/Xlib.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "kyvel_linux/kyvelUi/KyvelUiState.h"
#include "kyvel_linux/ConnStore/ConnStore.h"
#include "kyvel_linux/kyvelUi/ClickGuard.h"
#include "kyvel_linux/kyvelUi/PageBridge.h"
#include "kyvel_linux/kyvelUi/StoreSave.h"
#if __has_include("kyvel_linux/kyvelsvc/ProxyParse.h")
#include "kyvel_linux/kyvelsvc/ProxyParse.h"
#define KYVELUI_HAVE_PROXY_LOOKUP 1
#endif
#include "kyvel_linux/libkyvelui/ZRUI.h"
#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

extern ZRUI* g_zrui;

#define UI_EVENT "kyvelui"

WebKitWebView* gMainWebView = nullptr;
WebKitWebView* gVpnWebView = nullptr;
GtkWidget* gVpnWindow = nullptr;
GtkWidget* gWindowTobeDestroyed = nullptr;
WebKitWebContext* gSignInContext = nullptr;
std::string g_installDir = "/usr/local/kyvel/";
int g_exitStatus = 1;
bool gWindowClosing = false;

namespace {

const char kLockFolder[] = ".kyvel_secure/kyvel/";
// Object data of each window: its view, and the local page a modal one shows.
const char kViewKey[] = "kyvel-view";
const char kPageKey[] = "kyvel-page";
// Object data of the sign-in window: the connection whose sign-in it is on
// its way, "name\nURL"; dropped once that sign-in failed.
const char kSignInKey[] = "kyvel-sign-in-of";

// The file name of a local page's URL, without query or fragment.
std::string pageName(const char* url) {
    std::string u = url;
    u = u.substr(0, u.find_first_of("?#"));
    return u.substr(u.rfind('/') + 1);
}

// A modal window of the program showing this page, still up.
GtkWidget* openWindowOf(const std::string& page) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next) {
        const char* p = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kPageKey));
        if (p && page == p && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return found;
}

void freeStr(char*& p) {
    free(p);
    p = nullptr;
}

#ifdef KYVELUI_HAVE_PROXY_LOOKUP
char* dupOrNull(const char* s) { return s && *s ? strdup(s) : nullptr; }
#endif

void freeSignalData(gpointer p) {
    signalData* d = static_cast<signalData*>(p);
    free(d->baseUrl);
    delete d;
}

gboolean deleteEventCb(GtkWidget*, GdkEvent*, gpointer) {
    std::string status;
    readActiveConnectionStatus(status);
    if (status != "Connected") {
        if (signOutActive()) {
            QSLOG(UI_EVENT, kQSLogInfo, "Succesfully signed out from kyvel");
            killKyvelsvc();
        }
        quitProgram(1);
    } else {
        runScript(gMainWebView, "raiseUIClosureAlert()");
    }
    return TRUE;
}

void destroyWindowCb(GtkWidget*, gpointer) {
    gMainWebView = nullptr;
    if (signOutActive()) killKyvelsvc();
    quitProgram(1);
}

// The view's signal data lives as long as its window: once either is being
// destroyed a request still being read for the view finds none, so it
// neither launches a tunnel again for a sign-in window already given up nor
// touches the freed window.
void dropSignalData(GtkWidget*, gpointer view) { g_object_set_data(G_OBJECT(view), kSignalDataKey, nullptr); }
void viewDestroyedCb(GtkWidget* view, gpointer) { dropSignalData(nullptr, view); }

void closeWebViewCb(WebKitWebView*, gpointer window) {
    QSLOG(UI_EVENT, kQSLogInfo, "In closeWebViewCb()");
    gtk_widget_destroy(GTK_WIDGET(window));
}

gboolean handleContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

// A page asking for a new window gets one of its own (its own content
// manager), never a view sharing the requester's.
GtkWidget* createNewWindow(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    QSLOG(UI_EVENT, kQSLogInfo, "In create new window\n");
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (uri && *uri) openNewWindow(uri, false, false, false);
    return nullptr;
}

gboolean responsePolicyCb(WebKitWebView* view, WebKitResponsePolicyDecision* d);

// The time of her last press in the main window: a window brought forward
// for it carries that time, so the window manager sees it as hers.
guint32 g_lastPressTime = GDK_CURRENT_TIME;
gboolean notePressCb(GtkWidget*, GdkEvent* ev, gpointer) {
    guint32 t = gdk_event_get_time(ev);
    if (t != GDK_CURRENT_TIME) g_lastPressTime = t;
    return FALSE;
}

gboolean decidePolicyCb(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        signalData* sd = static_cast<signalData*>(g_object_get_data(G_OBJECT(view), kSignalDataKey));
        return sd && !sd->localPage ? responsePolicyCb(view, WEBKIT_RESPONSE_POLICY_DECISION(decision)) : FALSE;
    }
    signalData* sd = static_cast<signalData*>(g_object_get_data(G_OBJECT(view), kSignalDataKey));
    if (!sd) {
        // Its window is gone: the view goes nowhere any more.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A window of its own, never a view sharing the requester's content
        // manager; it gets the bridge only when it shows one of our pages.
        webkit_policy_decision_ignore(decision);
        if (uri && *uri) openNewWindow(uri, false, false, false);
        return TRUE;
    }
    if (sd->localPage) {
        // Bridge views show only the install folder's pages.
        if (!isInstalledPageUrl(uri)) {
            QSLOG(UI_EVENT, kQSLogError, "Refused to load a foreign page into a local view");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    watchRequest(view, uri, decision);
    return TRUE;
}

void resourceLoadStartedCb(WebKitWebView* view, WebKitWebResource*, WebKitURIRequest* req, gpointer) {
    watchRequest(view, webkit_uri_request_get_uri(req), nullptr);
}

// The sign-in window of a view whose sign-in is on its way, else null.
GtkWidget* signInWindowOf(WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return top && g_object_get_data(G_OBJECT(top), kSignInKey) ? top : nullptr;
}

void signInFailed(WebKitWebView* view) {
    if (GtkWidget* top = signInWindowOf(view)) {
        QSLOG(UI_EVENT, kQSLogInfo, "The sign-in failed: Connect starts it again");
        g_object_set_data(G_OBJECT(top), kSignInKey, nullptr);
    }
}

// Ends a sign-in still on its way: its window says why (`why` names one of
// the failure page's reasons) and Connect starts a new one.
void signInEnded(WebKitWebView* view, const char* why) {
    if (!signInWindowOf(view)) return;
    signInFailed(view);
    webkit_web_view_stop_loading(view);
    webkit_web_view_load_uri(view, (pageUrl("fail.html") + "?why=" + why).c_str());
}

// How long the gateway may take to answer a sign-in page (until the page
// is committed) before the sign-in ends: about what the tunnel's own
// connection is given to connect.
const unsigned kSignInLoadSeconds = 30;
const char kLoadTimerKey[] = "kyvel-sign-in-load-timer";
// Set on a view whose bound waits for the holds below to end.
const char kLoadHeldKey[] = "kyvel-sign-in-load-held";
// While the program waits for her (WebKit's name-and-password box) or for
// the host-check child, no bound runs: that time is not the gateway's. (A
// certificate she picks hides the window, which the bound passes over, and
// loads the page anew.)
int g_boundHolds = 0;

gboolean signInLoadTimedOut(gpointer p) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(p);
    g_object_steal_data(G_OBJECT(view), kLoadTimerKey);
    GtkWidget* top = signInWindowOf(view);
    // A hidden window waits for her (a certificate to pick), not the gateway.
    if (top && gtk_widget_get_visible(top) && webkit_web_view_is_loading(view)) {
        // After a check that failed (or ran out of time) the gateway waits
        // for that check: its words, not the gateway's silence.
        bool checkFailed = g_object_get_data(G_OBJECT(view), kCheckFailedKey) != nullptr;
        QSLOG(UI_EVENT, kQSLogError, "The gateway did not answer the sign-in page within %u s%s", kSignInLoadSeconds,
              checkFailed ? ", after a host check that did not pass" : "");
        signInEnded(view, checkFailed ? "hostcheck" : "noanswer");
    }
    return G_SOURCE_REMOVE;
}

void stopLoadTimer(WebKitWebView* view) {
    g_object_set_data(G_OBJECT(view), kLoadTimerKey, nullptr);
    g_object_set_data(G_OBJECT(view), kLoadHeldKey, nullptr);
}

void startLoadTimer(WebKitWebView* view) {
    if (!signInWindowOf(view)) return;
    if (g_boundHolds > 0) {
        // Starts afresh once the wait is over.
        g_object_set_data(G_OBJECT(view), kLoadTimerKey, nullptr);
        g_object_set_data(G_OBJECT(view), kLoadHeldKey, GINT_TO_POINTER(1));
        return;
    }
    g_object_set_data(G_OBJECT(view), kLoadHeldKey, nullptr);
    guint id = g_timeout_add_seconds(kSignInLoadSeconds, signInLoadTimedOut, view);
    // Removed with the view, or when the load ends or moves on.
    g_object_set_data_full(G_OBJECT(view), kLoadTimerKey, GUINT_TO_POINTER(id),
                           [](gpointer p) { g_source_remove(GPOINTER_TO_UINT(p)); });
}

// The views of the sign-in windows (one, normally).
std::vector<WebKitWebView*> signInViews() {
    std::vector<WebKitWebView*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        gpointer view = g_object_get_data(G_OBJECT(l->data), kViewKey);
        if (view && g_object_get_data(G_OBJECT(l->data), kSignInKey)) out.push_back(WEBKIT_WEB_VIEW(view));
    }
    g_list_free(all);
    return out;
}

// The status of the page a view has loaded (0: none, or not over HTTP).
guint loadedStatus(WebKitWebView* view) {
    WebKitWebResource* main = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* r = main ? webkit_web_resource_get_response(main) : nullptr;
    return r ? webkit_uri_response_get_status_code(r) : 0;
}

void loadChangedCb(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
    if (ev == WEBKIT_LOAD_STARTED || ev == WEBKIT_LOAD_REDIRECTED) {
        // Each request of the page has the bound anew.
        startLoadTimer(view);
        return;
    }
    // Once the page is hers to see, the bound is over: parts still coming
    // (a slow picture) never replace it.
    stopLoadTimer(view);
    if (ev == WEBKIT_LOAD_COMMITTED) {
        // The gateway's error page (a server error, a sign-in it refused at
        // the HTTP level) is the end of that sign-in, not a step of it; its
        // words stay.
        guint status = loadedStatus(view);
        if (status >= 400 && signInWindowOf(view)) {
            QSLOG(UI_EVENT, kQSLogError, "The gateway answered the sign-in page with HTTP %u", status);
            signInFailed(view);
        }
    } else if (ev == WEBKIT_LOAD_FINISHED) {
        watchRequest(view, webkit_web_view_get_uri(view), nullptr);
    }
}

// She types her name and password into WebKit's own box meanwhile: no bound
// until she has answered it. WebKit tells of an answer only once the
// gateway took it ("authenticated"), so her answer is the box going away;
// a cancel, or the request gone unanswered, ends the wait too.
const char kAuthHoldKey[] = "kyvel-bound-held";
void endAuthHold(WebKitAuthenticationRequest* req) { g_object_set_data(G_OBJECT(req), kAuthHoldKey, nullptr); }
void authAnsweredCb(WebKitAuthenticationRequest* req, WebKitCredential*, gpointer) { endAuthHold(req); }
void authCancelledCb(WebKitAuthenticationRequest* req, gpointer) { endAuthHold(req); }
void authBoxGoneCb(GtkWidget*, gpointer req) { endAuthHold(WEBKIT_AUTHENTICATION_REQUEST(req)); }

struct AuthBoxLook {
    WebKitWebView* view;               // held
    WebKitAuthenticationRequest* req;  // held
};

void findAuthBox(GtkWidget* child, gpointer p) {
    AuthBoxLook* look = static_cast<AuthBoxLook*>(p);
    if (!look->req || !strstr(G_OBJECT_TYPE_NAME(child), "AuthenticationDialog")) return;
    g_signal_connect_object(child, "destroy", G_CALLBACK(authBoxGoneCb), look->req, (GConnectFlags)0);
    look->req = nullptr;  // one box per request
}

// Once WebKit has put up its box (after the signal's own handler).
gboolean watchAuthBox(gpointer p) {
    AuthBoxLook* look = static_cast<AuthBoxLook*>(p);
    WebKitAuthenticationRequest* req = look->req;
    if (g_object_get_data(G_OBJECT(req), kAuthHoldKey)) {
        gtk_container_forall(GTK_CONTAINER(look->view), findAuthBox, look);
        // No box of its own (another handler answers it): the request's end is the answer.
        if (look->req) QSLOG(UI_EVENT, kQSLogInfo, "No name-and-password box shown for the request");
    }
    g_object_unref(req);
    g_object_unref(look->view);
    delete look;
    return G_SOURCE_REMOVE;
}

gboolean signInAuthenticateCb(WebKitWebView* view, WebKitAuthenticationRequest* req, gpointer) {
    if (webkit_authentication_request_get_scheme(req) == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED)
        return FALSE;
    QSLOG(UI_EVENT, kQSLogInfo, "The %s asks for a name and password",
          webkit_authentication_request_is_for_proxy(req) ? "proxy" : "gateway");
    if (!signInWindowOf(view) || g_object_get_data(G_OBJECT(req), kAuthHoldKey)) return FALSE;
    holdSignInBounds();
    g_object_set_data_full(G_OBJECT(req), kAuthHoldKey, GINT_TO_POINTER(1), [](gpointer) {
        QSLOG(UI_EVENT, kQSLogInfo, "She answered the box");
        releaseSignInBounds();
    });
    g_signal_connect(req, "authenticated", G_CALLBACK(authAnsweredCb), nullptr);
    g_signal_connect(req, "cancelled", G_CALLBACK(authCancelledCb), nullptr);
    // (Ahead of redraws and input: the box is there, she has not answered yet.)
    g_idle_add_full(G_PRIORITY_DEFAULT, watchAuthBox,
                    new AuthBoxLook{WEBKIT_WEB_VIEW(g_object_ref(view)), WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(req))},
                    nullptr);
    return FALSE;
}

void webProcessEndedCb(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (!signInWindowOf(view)) return;
    QSLOG(UI_EVENT, kQSLogError, "The sign-in page's web process ended (%s)",
          reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "ended");
    signInEnded(view, "stopped");
}

// A response the window cannot show would otherwise become a download.
gboolean responsePolicyCb(WebKitWebView* view, WebKitResponsePolicyDecision* d) {
    if (!signInWindowOf(view) || !webkit_response_policy_decision_is_main_frame_main_resource(d) ||
        webkit_response_policy_decision_is_mime_type_supported(d))
        return FALSE;
    QSLOG(UI_EVENT, kQSLogError, "The sign-in page is of a kind the window cannot show: refused");
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(d));
    signInEnded(view, "cannotshow");
    return TRUE;
}

// What may still load in a sign-in view: navigations the watcher has not
// decided yet, and loads it asked for (a try-again's start-over) that have
// not started. A refused page ends the sign-in only once none is left.
struct LoadsToCome {
    int decisions = 0;
    int asked = 0;
    bool refused = false;  // a refused page waits for them
};
const char kLoadsToComeKey[] = "kyvel-loads-to-come";

LoadsToCome* loadsToCome(WebKitWebView* view) {
    LoadsToCome* t = static_cast<LoadsToCome*>(g_object_get_data(G_OBJECT(view), kLoadsToComeKey));
    if (!t) {
        t = new LoadsToCome();
        g_object_set_data_full(G_OBJECT(view), kLoadsToComeKey, t,
                               [](gpointer p) { delete static_cast<LoadsToCome*>(p); });
    }
    return t;
}

// A navigation the window refused ends the sign-in unless another load
// takes its place.
gboolean refusedLoadCheck(gpointer p) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(p);
    if (!signInWindowOf(view)) return G_SOURCE_REMOVE;
    LoadsToCome* t = loadsToCome(view);
    if (webkit_web_view_is_loading(view)) {
        t->refused = false;  // a load followed
        return G_SOURCE_REMOVE;
    }
    if (t->decisions > 0 || t->asked > 0) {
        // Looked at again once they are through.
        t->refused = true;
        return G_SOURCE_REMOVE;
    }
    t->refused = false;
    QSLOG(UI_EVENT, kQSLogError, "A page of the sign-in was refused and nothing followed it");
    signInEnded(view, "cannotshow");
    return G_SOURCE_REMOVE;
}

void checkRefusedLater(WebKitWebView* view) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, refusedLoadCheck, g_object_ref(view), g_object_unref);
}

void loadStartedCb(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
    if (ev != WEBKIT_LOAD_STARTED) return;
    LoadsToCome* t = loadsToCome(view);
    t->asked = 0;
    t->refused = false;
}

// The failure page's reason for a page that could not be loaded: the
// gateway not reached, or sent somewhere the window does not go.
const char* loadFailureWhy(const GError* error) {
    if (error->domain == G_RESOLVER_ERROR || error->domain == G_IO_ERROR || error->domain == G_TLS_ERROR ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT))
        return "unreachable";
    return "elsewhere";
}

// Connected after the certificate handler, which takes the loads it gives
// up on purpose. A load given up for a newer one is part of the sign-in;
// any other failure ends it, in the failure page's words, not WebKit's.
gboolean signInLoadFailedCb(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error, gpointer) {
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        checkRefusedLater(view);
        return FALSE;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return FALSE;
    if (!signInWindowOf(view)) return FALSE;
    QSLOG(UI_EVENT, kQSLogError, "The sign-in page did not load (%s %d): %s", g_quark_to_string(error->domain),
          error->code, error->message);
    signInEnded(view, loadFailureWhy(error));
    return TRUE;
}

// Nothing a gateway's page sends is saved: each download is cancelled
// before it has a file to go to.
gboolean downloadDestinationCb(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
}

void downloadStartedCb(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* req = webkit_download_get_request(download);
    std::string uri = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
    uri = uri.substr(0, uri.find_first_of("?#"));
    QSLOG(UI_EVENT, kQSLogError, "A download of the sign-in page was refused: %s", uri.c_str());
    g_signal_connect(download, "decide-destination", G_CALLBACK(downloadDestinationCb), nullptr);
    webkit_download_cancel(download);
}

void refuseDownloads(WebKitWebContext* ctx) {
    static const char key[] = "kyvel-downloads-refused";
    if (g_object_get_data(G_OBJECT(ctx), key)) return;
    g_object_set_data(G_OBJECT(ctx), key, GINT_TO_POINTER(1));
    g_signal_connect(ctx, "download-started", G_CALLBACK(downloadStartedCb), nullptr);
}

gboolean tlsErrorCb(WebKitWebView* view, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer) {
    QSLOG(UI_EVENT, kQSLogError, "The gateway's certificate was not accepted");
    signInFailed(view);
    webkit_web_view_load_uri(view, pageUrl("fail.html").c_str());
    return TRUE;
}

void lookUpProxy(const char* url, signalData* sd) {
    std::string u = url;
    size_t p = u.find("https://");
    if (p != std::string::npos) u.replace(p, 8, "http://");
#ifdef KYVELUI_HAVE_PROXY_LOOKUP
    // This program runs as the user: the lookup child gets its own environment.
    if (!g_saved_environ) g_saved_environ = environ;
    proxyParse pp;
    pp.retriveSytemProxy(u.c_str());
    const char* purl = pp.getProxyUrl();
    bool use = purl && *purl && !strstr(pp.getProtocol(), "direct");
#else
    const char* purl = nullptr;
    bool use = false;
#endif
    {
        std::lock_guard<std::mutex> lk(g_stateLock);
        freeStr(g_proxy);
        freeStr(g_proxyUsername);
        freeStr(g_proxyPasswd);
        freeStr(g_proxyDomain);
        g_proxyPort = 0;
#ifdef KYVELUI_HAVE_PROXY_LOOKUP
        if (use) {
            g_proxy = dupOrNull(pp.getProxy());
            g_proxyPort = pp.getPort();
            g_proxyUsername = dupOrNull(pp.getUserName());
            g_proxyPasswd = dupOrNull(pp.getPassword());
        }
#endif
        QSLOG(UI_EVENT, kQSLogInfo, "Proxy used is %s", use ? "(set)" : "NULL");
        QSLOG(UI_EVENT, kQSLogInfo, "Proxy Host is %s", g_proxy ? g_proxy : "NULL");
        QSLOG(UI_EVENT, kQSLogInfo, "Proxy Port is %d", g_proxyPort);
        QSLOG(UI_EVENT, kQSLogInfo, "Proxy UserName is %s", g_proxyUsername ? g_proxyUsername : "NULL");
        if (g_proxy) {
            sd->proxyUsed = true;
            QSLOG(UI_EVENT, kQSLogInfo, "Setting proxyUsed variable to trigger timer on redirect");
        }
    }
    if (!use) {
        QSLOG(UI_EVENT, kQSLogError, " Proxy is not used/set");
        return;
    }
    if (gSignInContext) {
        WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(purl, nullptr);
        webkit_website_data_manager_set_network_proxy_settings(
            webkit_web_context_get_website_data_manager(gSignInContext), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
        webkit_network_proxy_settings_free(ps);
    }
}

}  // namespace

void holdSignInBounds() {
    if (g_boundHolds++ > 0) return;
    for (WebKitWebView* view : signInViews()) {
        if (!g_object_get_data(G_OBJECT(view), kLoadTimerKey)) continue;
        g_object_set_data(G_OBJECT(view), kLoadTimerKey, nullptr);
        g_object_set_data(G_OBJECT(view), kLoadHeldKey, GINT_TO_POINTER(1));
    }
}

void releaseSignInBounds() {
    if (g_boundHolds == 0 || --g_boundHolds > 0) return;
    for (WebKitWebView* view : signInViews())
        if (g_object_get_data(G_OBJECT(view), kLoadHeldKey)) startLoadTimer(view);
}

std::string pageUrl(const char* page) { return "file://" + g_installDir + "html/" + page; }

void signInDecisionPending(WebKitWebView* view) { ++loadsToCome(view)->decisions; }

void signInDecisionMade(WebKitWebView* view, bool loadAsked) {
    LoadsToCome* t = loadsToCome(view);
    if (loadAsked) ++t->asked;
    if (t->decisions > 0) --t->decisions;
    if (t->refused && t->decisions == 0) checkRefusedLater(view);
}

bool isInstalledPageUrl(const char* uri) { return isInstalledPage(g_installDir, uri); }

void runScript(WebKitWebView* view, const std::string& script) {
    if (!view) return;
    QSLOG(UI_EVENT, kQSLogDebug, "Executing JScript: %s", script.c_str());
    webkit_web_view_evaluate_javascript(view, script.c_str(), (gssize)script.size(), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void quitProgram(int status) {
    g_exitStatus = status;
    if (!gWindowClosing) {
        gWindowClosing = true;
        // Every page of the program turns its buttons off.
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            // (Not a window on its way out: the main one closed by the desktop.)
            if (gtk_widget_in_destruction(GTK_WIDGET(l->data))) continue;
            gpointer view = g_object_get_data(G_OBJECT(l->data), kViewKey);
            signalData* sd =
                view ? static_cast<signalData*>(g_object_get_data(G_OBJECT(view), kSignalDataKey)) : nullptr;
            if (sd && sd->localPage) runScript(WEBKIT_WEB_VIEW(view), "if (window.windowClosing) windowClosing();");
        }
        g_list_free(all);
    }
    if (gtk_main_level() > 0) gtk_main_quit();
}

WebKitWebView* openNewWindow(const char* url, bool isMainWindow, bool isRedirect, bool isVpnWindow) {
    bool modal = strstr(url, "about.html") || strstr(url, "advancedConnDetails.html") ||
                 strstr(url, "showClientCerts.html") || strstr(url, "config.html");
    bool localModal = !isMainWindow && modal && isInstalledPageUrl(url);
    // One window of each: a second request (the rest of a double click) shows the one up.
    if (localModal) {
        if (GtkWidget* up = openWindowOf(pageName(url))) {
            QSLOG(UI_EVENT, kQSLogInfo, "%s is already open", pageName(url).c_str());
            gtk_window_present(GTK_WINDOW(up));
            return WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(up), kViewKey));
        }
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_size_request(scrolled, 360, 400);
    gtk_window_set_title(GTK_WINDOW(window), "Kyvel Secure");
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    std::string icon = g_installDir + "html/images/Kyvel-Secure128x128.png";
    gtk_window_set_icon_from_file(GTK_WINDOW(window), icon.c_str(), nullptr);

    signalData* sd = new signalData();
    sd->mainWindow = window;
    sd->baseUrl = strdup(url);
    sd->proxyUsed = false;
    sd->localPage = isInstalledPageUrl(url);
    gAuthComplete = 0;
    postAuth = 0;

    if (!isRedirect && !sd->localPage) lookUpProxy(url, sd);

    WebKitWebView* view;
    if (sd->localPage) {
        // Each local view has its own handler, so a message names its sender.
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler(ucm, "kyvel");
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
        // Disconnected when the view goes, so a late message never reaches a freed view.
        g_signal_connect_object(ucm, "script-message-received::kyvel", G_CALLBACK(JSConsoleCb), view,
                                (GConnectFlags)0);
        g_object_unref(ucm);
    } else {
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "web-context",
                                            gSignInContext ? gSignInContext : webkit_web_context_get_default(),
                                            nullptr));
        g_object_unref(ucm);
    }
    g_object_set_data_full(G_OBJECT(view), kSignalDataKey, sd, freeSignalData);
    g_signal_connect(view, "destroy", G_CALLBACK(viewDestroyedCb), nullptr);
    // Disconnected when the view goes first.
    g_signal_connect_object(window, "destroy", G_CALLBACK(dropSignalData), view, (GConnectFlags)0);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // WebKit takes only a header-valid agent; the system's text goes in as a comment.
    webkit_settings_set_user_agent(settings, "Mozilla/5.0 (QSClient; KyvelLinux)");
    webkit_settings_set_enable_fullscreen(settings, FALSE);

    if (isMainWindow || localModal) {
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
        if (!isMainWindow) gtk_window_set_modal(GTK_WINDOW(window), TRUE);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    } else {
        gtk_container_add(GTK_CONTAINER(scrolled), GTK_WIDGET(view));
        gtk_container_add(GTK_CONTAINER(window), scrolled);
    }
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 600);

    if (isMainWindow) {
        g_signal_connect(window, "delete_event", G_CALLBACK(deleteEventCb), nullptr);
        g_signal_connect(window, "destroy", G_CALLBACK(destroyWindowCb), nullptr);
    }
    g_signal_connect(view, "close", G_CALLBACK(closeWebViewCb), window);
    g_signal_connect(view, "create", G_CALLBACK(createNewWindow), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(handleContextMenu), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicyCb), nullptr);
    if (!sd->localPage) {
        g_signal_connect(view, "resource-load-started", G_CALLBACK(resourceLoadStartedCb), nullptr);
        g_signal_connect(view, "load-changed", G_CALLBACK(loadChangedCb), nullptr);
        g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(tlsErrorCb), nullptr);
        g_signal_connect(view, "authenticate", G_CALLBACK(signInAuthenticateCb), nullptr);
        g_signal_connect(view, "authenticate", G_CALLBACK(authenticateCb), nullptr);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(webProcessEndedCb), nullptr);
        g_signal_connect(view, "load-failed", G_CALLBACK(certLoadFailedCb), nullptr);
        g_signal_connect(view, "load-failed", G_CALLBACK(signInLoadFailedCb), nullptr);
        g_signal_connect(view, "load-changed", G_CALLBACK(loadStartedCb), nullptr);
        refuseDownloads(webkit_web_view_get_context(view));
    }

    g_object_set_data(G_OBJECT(window), kViewKey, view);
    if (localModal) g_object_set_data_full(G_OBJECT(window), kPageKey, g_strdup(pageName(url).c_str()), g_free);
    guardClicks(window, GTK_WIDGET(view));
    if (isMainWindow) {
        // (After the guard: a press it drops is no press of hers.)
        g_signal_connect(view, "button-press-event", G_CALLBACK(notePressCb), nullptr);
        g_signal_connect(view, "key-press-event", G_CALLBACK(notePressCb), nullptr);
    }

    webkit_web_view_load_uri(view, url);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_widget_show_all(window);
    if (isMainWindow) gMainWebView = view;
    if (isVpnWindow) {
        gVpnWindow = window;
        gVpnWebView = view;
        g_object_add_weak_pointer(G_OBJECT(window), (gpointer*)&gVpnWindow);
        g_object_add_weak_pointer(G_OBJECT(view), (gpointer*)&gVpnWebView);
    }
    return view;
}

void setWindowTobeDestroyed(GtkWidget* window) {
    if (gWindowTobeDestroyed == window) return;
    // Weak: a window destroyed by other means leaves no dangling pointer.
    if (gWindowTobeDestroyed)
        g_object_remove_weak_pointer(G_OBJECT(gWindowTobeDestroyed), (gpointer*)&gWindowTobeDestroyed);
    gWindowTobeDestroyed = window;
    if (window) g_object_add_weak_pointer(G_OBJECT(window), (gpointer*)&gWindowTobeDestroyed);
}

void signInStarted(GtkWidget* window, const std::string& name, const std::string& url) {
    if (!window) return;
    g_object_set_data_full(G_OBJECT(window), kSignInKey, g_strdup((name + "\n" + url).c_str()), g_free);
    if (gpointer view = g_object_get_data(G_OBJECT(window), kViewKey)) startLoadTimer(WEBKIT_WEB_VIEW(view));
}

// A window she moved (partly) off the screen comes back to the middle of
// the monitor nearest to it, where it opened.
static void bringIntoView(GtkWidget* window) {
    GdkWindow* w = gtk_widget_get_window(window);
    if (!w) return;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(w), w);
    if (!m) return;
    GdkRectangle frame, area;
    gdk_window_get_frame_extents(w, &frame);
    gdk_monitor_get_workarea(m, &area);
    if (frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
        frame.y + frame.height <= area.y + area.height)
        return;
    QSLOG(UI_EVENT, kQSLogInfo, "The sign-in window was out of view: moved onto the screen");
    gtk_window_move(GTK_WINDOW(window), area.x + std::max(0, (area.width - frame.width) / 2),
                    area.y + std::max(0, (area.height - frame.height) / 2));
}

bool presentSignIn(const std::string& name, const std::string& url) {
    if (!signInOnItsWay(name, url)) return false;
    bringIntoView(gVpnWindow);
    gtk_window_present_with_time(GTK_WINDOW(gVpnWindow), g_lastPressTime);
    // The rest of her double press would land in it.
    broughtForward(gVpnWindow);
    return true;
}

bool signInOnItsWay(const std::string& name, const std::string& url) {
    if (!gVpnWindow || !gtk_widget_get_visible(gVpnWindow)) return false;
    const char* of = static_cast<const char*>(g_object_get_data(G_OBJECT(gVpnWindow), kSignInKey));
    return of && name + "\n" + url == of;
}

WebKitWebView* AddConnection() { return openNewWindow(pageUrl("config.html").c_str(), false, false, false); }

void showClientCertsList() { openNewWindow(pageUrl("showClientCerts.html").c_str(), false, false, false); }

static void startMainView() { openNewWindow(pageUrl("kyvelUi.html").c_str(), true, false, false); }

// 0 with the lock held for the life of the process, 2 when another
// instance holds it, 1 (why set) when it cannot be taken: two windows would
// undo each other's saves, so no failure is passed over.
static int takeInstanceLock(std::string& why) {
    std::string dir = conn_store_home_dir() + "/.kyvel_secure";
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/kyvel").c_str(), 0700);
    std::string path = dir + "/kyvel/kyvelUi.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        int err = errno;
        why = path + ": " +
              (err == ELOOP ? "a link, not a regular file" : err == EISDIR ? "a folder, not a regular file"
                                                                           : strerror(err));
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
        close(fd);
        return 1;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) return 2;
        why = path + ": " + strerror(err);
        return 1;
    }
    // An older program left it open to all: anyone could hold it and keep
    // her window from starting.
    if (st.st_uid == geteuid() && (st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)
        QSLOG(UI_EVENT, kQSLogError, "Cannot make %s private: %s", path.c_str(), strerror(errno));
    return 0;  // the descriptor stays open for the life of the process
}

int main(int argc, char** argv) {
    QSLogRef log = QSLogCreate("Kyvel Secure", "Kyvel", "kyvelsvc");
    QS_ASSERT(log != nullptr);
    QSLogSetDefault(log);
    QSLogSetLevel(log, kQSLogInfo);
    QSLogSetEnabled(log, 1);
    QSLogSetLogDir(log, kLockFolder);
    QSLogOpen(log);

    // A child that stops reading its input must not end the program.
    signal(SIGPIPE, SIG_IGN);

    std::string lockWhy;
    int locked = takeInstanceLock(lockWhy);
    if (locked == 2) {
        QSLOG(UI_EVENT, kQSLogInfo, "Multiple instances of kyvelUis are running");
        printf("Found other instances of kyvelUis running\n");
        return 0;
    }
    if (locked != 0) {
        QSLOG(UI_EVENT, kQSLogError, "Cannot take the instance lock %s", lockWhy.c_str());
        fprintf(stderr, "kyvelUi: cannot take the instance lock %s\n", lockWhy.c_str());
        return 2;
    }
    XInitThreads();
    // The connection thread drives the tunnel through it; it lives until
    // the process ends (a thread may still be in its run at exit).
    g_zrui = new ZRUI();
    gtk_init(&argc, &argv);
    startMainView();
    gtk_main();
    // A last change of the list is kept, not cut off by the exit.
    storeSavesFinish();
    // A connection thread still in its tunnel is left to end with the
    // process: leave without running the destructors it may still use.
    if (!joinFinishedConnThread()) {
        QSLOG(UI_EVENT, kQSLogInfo, "Leaving the running connection thread to the end of the process");
        fflush(nullptr);
        _exit(g_exitStatus);
    }
    return g_exitStatus;
}
