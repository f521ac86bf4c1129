// Watching the gateway's sign-in pages, the host-check child, the tunnel
// launch and the connection thread.
#include <arpa/inet.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "kyvel_linux/kyvelUi/KyvelUiState.h"
#include "kyvel_linux/kyvelUi/PageBridge.h"
#include "kyvel_linux/kyvelUi/StoreSave.h"
#include "kyvel_linux/libkyvelui/ZRUI.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QSStr.h"
#include "xplatform/qszrsvc/QSSysClientCmd.h"
#include "xplatform/qszrsvc/ZrSysPaths.h"

#define UI_EVENT "kyvelui"

connEntry g_activeConnEntry;
GTlsCertificate* gClientCert = nullptr;
std::vector<KyvelCert*> gMatchingCerts;
uint8_t gAuthComplete = 0, postAuth = 0, isFailPageLoaded = 0;
uint8_t isAppLaunched = 0;
std::atomic<int> g_compliance_status(0);
std::atomic<int> connection_status(-1234);
std::mutex g_stateLock;
char* g_proxy = nullptr;
int g_proxyPort = -1;
char* g_proxyUsername = nullptr;
char* g_proxyPasswd = nullptr;
char* g_proxyDomain = nullptr;
bool g_proxy_auth_needed = false;

// Taken by the user-interface library.
char* g_host = nullptr;
char* g_cookies = nullptr;
char* g_cert_hash = nullptr;
char* g_host_ip = nullptr;
char* g_user = nullptr;
char* g_password = nullptr;
int svc_pid = 0;
int g_zrsvc_log_level = 30;
ZruiInfo g_zrui_info;
ZruiCfg g_zrui_cfg;
ZRUI* g_zrui = nullptr;

namespace {

// The connection threads, one per launch. A new one joins the one before
// it before it touches the tunnel, so the GTK thread never waits for a
// running tunnel. Handles and the launch count live on the GTK thread.
struct ConnThread {
    pthread_t id;
    std::atomic<bool> done{false};
};
ConnThread* g_ConnThread = nullptr;
// The launch isAppLaunched belongs to: a thread that ends clears the flag
// only when no later launch has been made.
unsigned g_launchGen = 0;

// What the child may print at most: the cookie text and two short lines.
const size_t kChildOutputMax = 64 * 1024;

// The launch whose connection thread reports the status the pages show
// (0: none). A new sign-in takes it away from the tunnel before it, so a
// tunnel still ending never shows as the new connection's state.
std::mutex g_statusLock;
unsigned g_statusGen = 0;
// The connection that launch belongs to: a sign-in started later (and
// perhaps abandoned) does not take the status from it.
std::string g_statusTitle, g_statusBaseUrl;
// "Connecting to Kyvel Service": the program's own status, not the library's.
const int kConnectingToService = 0;
thread_local unsigned t_launchGen = 0;

void setStatusFor(unsigned gen, int status) {
    std::lock_guard<std::mutex> lk(g_statusLock);
    if (gen != 0 && gen == g_statusGen) connection_status = status;
}

// The QSPREAUTH value the jar held after the last completed host check.
std::string g_checkedPreauth;

std::string preauthValue(const std::string& cookieText) {
    std::string v;
    for (const auto& kv : splitReturnedCookies(cookieText))
        if (kv.first == "QSPREAUTH") v = kv.second;
    return v;
}

struct ThreadArg {
    std::string host;
    std::string cookies;
    std::string proxy, proxyUser, proxyPass;
    int proxyPort;
    unsigned gen;
    ConnThread* self;
    ConnThread* previous;  // joined and freed by this thread
};

void freeStr(char*& p) {
    free(p);
    p = nullptr;
}

std::string cookieTextOf(GList* cookies) {
    std::string text;
    for (GList* l = cookies; l; l = l->next) {
        SoupCookie* c = static_cast<SoupCookie*>(l->data);
        if (!text.empty()) text += "; ";
        text += soup_cookie_get_name(c);
        text += "=";
        text += soup_cookie_get_value(c);
    }
    return text;
}

gboolean loadNewUrl(gpointer data) {
    char* url = static_cast<char*>(data);
    QSLOG(UI_EVENT, kQSLogInfo, "Timer to check and initiate redirected URL");
    if (url) {
        QSLOG(UI_EVENT, kQSLogInfo, " redirected URL is %s", url);
        openNewWindow(url, false, true, false);
        free(url);
    }
    return FALSE;
}

struct PendingWatch {
    WebKitWebView* view;  // weak
    std::string uri;
    WebKitPolicyDecision* decision;  // held until the check is done
    bool redirectToBase = false;
    WebKitWebsiteDataManager* cookies = nullptr;  // held while its read is out
};

// A cookie manager keeps a plain pointer to its data manager, and a request
// in flight keeps the cookie manager: a sign-in's context dropped meanwhile
// (the next sign-in drops it) would leave the cookie manager to end on a
// freed data manager. So each request holds the data manager, and lets go a
// turn after its callback, once the request's task is gone too.
WebKitWebsiteDataManager* holdCookies(WebKitWebView* view) {
    return WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_ref(webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view))));
}
void releaseCookiesLater(WebKitWebsiteDataManager* dm) {
    if (dm) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer) { return G_SOURCE_REMOVE; }, dm, g_object_unref);
}

signalData* dataOf(WebKitWebView* view) {
    return view ? static_cast<signalData*>(g_object_get_data(G_OBJECT(view), kSignalDataKey)) : nullptr;
}

// The cookie-jar writes of a view's host checks that have not completed.
// Every navigation decision of the view waits for them: two watches run at
// once (a page's load and its next navigation), and the one that did not
// run the check must not let a page go out with the cookies from before it.
struct JarWrites {
    int refs = 1;  // the view's, and one per write in flight
    int pending = 0;
    bool viewGone = false;
    std::vector<PendingWatch*> parked;
    WebKitWebsiteDataManager* cookies = nullptr;  // held as long as the writes
};
const char kJarWritesKey[] = "kyvel-jar-writes";

void decideNow(PendingWatch* w) {
    if (w->decision) {
        bool asked = false;
        if (w->redirectToBase) {
            webkit_policy_decision_ignore(w->decision);
            if (dataOf(w->view)) {
                webkit_web_view_load_uri(w->view, g_activeConnEntry.baseUrl);
                asked = true;
            }
        } else {
            webkit_policy_decision_use(w->decision);
        }
        g_object_unref(w->decision);
        if (w->view) signInDecisionMade(w->view, asked);
    }
    if (w->view) g_object_remove_weak_pointer(G_OBJECT(w->view), (gpointer*)&w->view);
    delete w;
}

void unrefJar(JarWrites* j) {
    if (--j->refs != 0) return;
    releaseCookiesLater(j->cookies);
    delete j;
}

void releaseParked(JarWrites* j) {
    std::vector<PendingWatch*> parked;
    parked.swap(j->parked);
    for (PendingWatch* w : parked) {
        // A view torn down meanwhile goes nowhere.
        if (j->viewGone && w->decision) {
            webkit_policy_decision_ignore(w->decision);
            g_object_unref(w->decision);
            w->decision = nullptr;
        }
        decideNow(w);
    }
}

void jarViewGone(gpointer p) {
    JarWrites* j = static_cast<JarWrites*>(p);
    j->viewGone = true;
    releaseParked(j);
    unrefJar(j);
}

JarWrites* jarOf(WebKitWebView* view, bool make) {
    JarWrites* j = static_cast<JarWrites*>(g_object_get_data(G_OBJECT(view), kJarWritesKey));
    if (!j && make) {
        j = new JarWrites();
        j->cookies = holdCookies(view);
        g_object_set_data_full(G_OBJECT(view), kJarWritesKey, j, jarViewGone);
    }
    return j;
}

void finishWatch(PendingWatch* w) {
    JarWrites* j = w->decision && w->view ? jarOf(w->view, false) : nullptr;
    if (j && j->pending > 0) {
        QSLOG(UI_EVENT, kQSLogInfo, "A navigation waits for the cookies of the host check");
        j->parked.push_back(w);
        return;
    }
    decideNow(w);
}

void cookieAdded(GObject* src, GAsyncResult* res, gpointer data) {
    JarWrites* j = static_cast<JarWrites*>(data);
    webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, nullptr);
    if (--j->pending == 0) releaseParked(j);
    unrefJar(j);
}

#ifdef KYVELUI_TESTHOOKS
// The test build holds the check's jar writes until SIGUSR1, so that a
// test sees what goes out while they are not done.
struct HeldWrite {
    WebKitCookieManager* mgr;
    SoupCookie* cookie;
    JarWrites* jar;
};
std::vector<HeldWrite> g_heldWrites;

gboolean releaseHeldWrites(gpointer) {
    QSLOG(UI_EVENT, kQSLogInfo, "Test build: the host check's cookies go into the jar");
    std::vector<HeldWrite> held;
    held.swap(g_heldWrites);
    for (const HeldWrite& h : held) {
        webkit_cookie_manager_add_cookie(h.mgr, h.cookie, nullptr, cookieAdded, h.jar);
        soup_cookie_free(h.cookie);
        g_object_unref(h.mgr);
    }
    return G_SOURCE_CONTINUE;
}
#endif

void writeCookie(WebKitCookieManager* mgr, SoupCookie* c, JarWrites* j) {
    ++j->pending;
    ++j->refs;
#ifdef KYVELUI_TESTHOOKS
    static bool hooked = false;
    if (!hooked) g_unix_signal_add(SIGUSR1, releaseHeldWrites, nullptr);
    hooked = true;
    if (g_heldWrites.empty()) QSLOG(UI_EVENT, kQSLogInfo, "Test build: the host check's cookies are held");
    g_heldWrites.push_back({WEBKIT_COOKIE_MANAGER(g_object_ref(mgr)), soup_cookie_copy(c), j});
#else
    webkit_cookie_manager_add_cookie(mgr, c, nullptr, cookieAdded, j);
#endif
}

void hideWindow(signalData* sd) {
    gtk_widget_hide(sd->mainWindow);
    setWindowTobeDestroyed(sd->mainWindow);
}

void cookiesRead(GObject* src, GAsyncResult* res, gpointer data) {
    PendingWatch* w = static_cast<PendingWatch*>(data);
    WebKitCookieManager* mgr = WEBKIT_COOKIE_MANAGER(src);
    GList* list = webkit_cookie_manager_get_cookies_finish(mgr, res, nullptr);
    releaseCookiesLater(w->cookies);
    w->cookies = nullptr;
    std::string cookies = cookieTextOf(list);
    g_list_free_full(list, (GDestroyNotify)soup_cookie_free);
    signalData* sd = dataOf(w->view);
    if (!sd) {
        finishWatch(w);
        return;
    }
    const std::string& uri = w->uri;
    bool tryAgain = false;
    if (uri.find("login.cgi") != std::string::npos) {
        postAuth = 1;
    } else if (uri.find("welcome.cgi") != std::string::npos && uri.find("hideremed=1") != std::string::npos &&
               !isFailPageLoaded) {
        QSLOG(UI_EVENT, kQSLogInfo, "Remediation Failed and no reason strings failed");
        g_timeout_add_seconds(1, loadNewUrl, strdup(pageUrl("fail.html").c_str()));
        isFailPageLoaded = 1;
        hideWindow(sd);
    }
    if (uri.find("remediate.cgi") != std::string::npos && uri.find("tryagain") != std::string::npos) {
        QSLOG(UI_EVENT, kQSLogInfo, "Try Again initiated by Page \n");
        gAuthComplete = 0;
        tryAgain = true;
    }
    // After the form is sent, a QSPREAUTH the completed check did not cover
    // is the gateway asking for the post-auth check: the pre-auth check
    // being done must not stop it (the sign-in would wait forever).
    if (gAuthComplete && postAuth) {
        std::string v = preauthValue(cookies);
        if (!v.empty() && v != g_checkedPreauth) gAuthComplete = 0;
    }
    std::vector<ReturnedCookie> toAdd;
    if (!gAuthComplete && !cookies.empty() && cookieTextHas(cookies, "QSPREAUTH")) {
        bool wasPost = postAuth;
        std::string returned;
        if (initiatePreAuthHostCheck(cookies, sd->baseUrl, returned, !wasPost)) {
            if (wasPost) {
                QSLOG(UI_EVENT, kQSLogInfo, "Post-Auth Host checking completed");
                postAuth = 0;
            } else {
                QSLOG(UI_EVENT, kQSLogInfo, "Pre-Auth Host checking completed");
            }
            if (tryAgain) w->redirectToBase = true;
            toAdd = parseReturnedCookies(returned);
            g_checkedPreauth = preauthValue(returned);
            if (g_checkedPreauth.empty()) g_checkedPreauth = preauthValue(cookies);
            gAuthComplete = 1;
            g_object_set_data(G_OBJECT(w->view), kCheckFailedKey, nullptr);
        } else {
            QSLOG(UI_EVENT, kQSLogError, "initiatePreAuthHostCheck() failed, isPostAuth: %d", wasPost ? 1 : 0);
            g_object_set_data(G_OBJECT(w->view), kCheckFailedKey, GINT_TO_POINTER(1));
        }
    }
    if (cookieTextHas(cookies, "QSID")) {
        if (!isAppLaunched) {
            launchTunnel(cookies);
            isAppLaunched = 1;
        }
        if (isAppLaunched) hideWindow(sd);
    }
    if (toAdd.empty()) {
        finishWatch(w);
        return;
    }
    std::string target = w->redirectToBase ? g_activeConnEntry.baseUrl : uri;
    GUri* gu = g_uri_parse(target.c_str(), G_URI_FLAGS_NONE, nullptr);
    const char* host = gu ? g_uri_get_host(gu) : nullptr;
    if (!host) {
        if (gu) g_uri_unref(gu);
        finishWatch(w);
        return;
    }
    JarWrites* jar = jarOf(w->view, true);
    for (const ReturnedCookie& rc : toAdd) {
        SoupCookie* c = soup_cookie_new(rc.name.c_str(), rc.value.c_str(), host,
                                        rc.path.empty() ? "/" : rc.path.c_str(), -1);
        soup_cookie_set_secure(c, rc.secure || g_str_equal(g_uri_get_scheme(gu), "https"));
        // With its expiry: one the gateway expired replaces (removes) the
        // cookie in the jar.
        if (!rc.expires.empty()) {
            if (GDateTime* t = soup_date_time_new_from_http_string(rc.expires.c_str())) {
                soup_cookie_set_expires(c, t);
                g_date_time_unref(t);
            }
        }
        writeCookie(mgr, c, jar);
        soup_cookie_free(c);
    }
    g_uri_unref(gu);
    // This watch's own decision waits for the writes too.
    finishWatch(w);
}

void* startKyvelServiceWrapper(void* p);

}  // namespace

void watchRequest(WebKitWebView* view, const char* uri, WebKitPolicyDecision* decision) {
    PendingWatch* w = new PendingWatch();
    w->view = view;
    g_object_add_weak_pointer(G_OBJECT(view), (gpointer*)&w->view);
    w->uri = uri ? uri : "";
    w->decision = decision ? WEBKIT_POLICY_DECISION(g_object_ref(decision)) : nullptr;
    if (decision) signInDecisionPending(view);
    WebKitWebContext* ctx = webkit_web_view_get_context(view);
    WebKitCookieManager* mgr =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(ctx));
    if (!uri || !*uri) {
        finishWatch(w);
        return;
    }
    w->cookies = holdCookies(view);
    webkit_cookie_manager_get_cookies(mgr, uri, nullptr, cookiesRead, w);
}

bool initiatePreAuthHostCheck(const std::string& cookies, const char* url, std::string& returned, bool preAuth) {
    if (cookies.empty()) {
        QSLOG(UI_EVENT, kQSLogInfo, "Cookies passed to HC is NULL. Error ");
        return false;
    }
    // No shell: the URL is one argument and the cookies go through a pipe,
    // so quotes, backquotes and $(...) reach the child byte for byte.
    QSSysClientCmd cmd(ZrGetSysPaths().kyvelsvc, "-U", url, "-t", "-T", preAuth ? "1" : "0", "-Q", "-");
    cmd.setInputText(cookies + "\n");
    cmd.captureOutput(kChildOutputMax);
    // The GTK thread waits for the child, whose exchange with the gateway
    // has deadlines of its own: none of it counts toward the sign-in's bound.
    holdSignInBounds();
    int status = cmd.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone);
    releaseSignInBounds();
    if (status == -1) {
        QSLOG(UI_EVENT, kQSLogError, "Failed to launch host checker process");
        return false;
    }
    QSLOG(UI_EVENT, kQSLogInfo, "Successfully Launched host checker process");
    const std::string& out = cmd.output();
    int compliance = 0;
    if (cmd.outputTruncated() || out.find("cookie: ") == std::string::npos) {
        QSLOG(UI_EVENT, kQSLogError, "Failed to read return cookie from host checker process");
        return false;
    }
    if (!parseHostCheckOutput(out, returned, compliance)) {
        QSLOG(UI_EVENT, kQSLogError, "Failed to read return compliance status from host checker process");
        return false;
    }
    g_compliance_status = compliance;
    QSLOG(UI_EVENT, kQSLogInfo,
          "Successfully read the compliance status and return cookie from host checker process");
    return true;
}

void launchTunnel(const std::string& cookies) {
    // Off this thread, as the page's saves: a store lock held elsewhere must
    // not stop the windows. The rewrite gives the lines new text, so the
    // page's rows are listed anew once it is done.
    storeKeepPreferredCert(g_activeConnEntry.title, g_activeConnEntry.preferredCert);
    QSLOG(UI_EVENT, kQSLogInfo, "In launchTunnel()");
    ThreadArg* arg = new ThreadArg();
    arg->host = hostFromBaseUrl(g_activeConnEntry.baseUrl);
    arg->cookies = cookies;
    {
        std::lock_guard<std::mutex> lk(g_stateLock);
        arg->proxy = g_proxy ? g_proxy : "";
        arg->proxyUser = g_proxyUsername ? g_proxyUsername : "";
        arg->proxyPass = g_proxyPasswd ? g_proxyPasswd : "";
        arg->proxyPort = g_proxyPort;
    }
    arg->gen = ++g_launchGen;
    {
        // The new tunnel waits for the service (and any tunnel before it).
        std::lock_guard<std::mutex> lk(g_statusLock);
        g_statusGen = arg->gen;
        g_statusTitle = g_activeConnEntry.title;
        g_statusBaseUrl = g_activeConnEntry.baseUrl;
        connection_status = kConnectingToService;
    }
    arg->previous = g_ConnThread;
    arg->self = new ConnThread();
    if (pthread_create(&arg->self->id, nullptr, startKyvelServiceWrapper, arg) != 0) {
        QSLOG(UI_EVENT, kQSLogError, "Unable to start the connection thread");
        delete arg->self;
        delete arg;
        return;
    }
    g_ConnThread = arg->self;
}

bool joinFinishedConnThread() {
    if (!g_ConnThread) return true;
    if (!g_ConnThread->done) return false;
    pthread_join(g_ConnThread->id, nullptr);
    delete g_ConnThread;
    g_ConnThread = nullptr;
    return true;
}

int getPID(const char* name) {
    // Every process of that name: a child the service has forked and not yet
    // exec'd carries it too, and taking one for the service would end this
    // program when the child ends.
    QSSysClientCmd cmd(ZrGetSysPaths().pidof, name);
    cmd.captureOutput(4096);
    cmd.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone);
    int pid = pickServicePid(cmd.output(), parentPid, (int)getpid());
    QSLOG(UI_EVENT, kQSLogInfo, "pid of %s = %d", name, pid);
    return pid;
}

void killKyvelsvc() {
    // svc_pid belongs to the connection threads; this is the GTK thread.
    if (getPID("kyvelsvc") < 1) {
        QSLOG(UI_EVENT, kQSLogInfo, "kyvelsvc is already terminated");
        return;
    }
    QSSysClientCmd cmd(ZrGetSysPaths().kyvelsvc, "-K");
    if (cmd.executeInBackground(QSSysClientCmd::kLeaveSignalsAlone) == 0)
        QSLOG(UI_EVENT, kQSLogInfo, "Succesfully executed command to terminate kyvelsvc");
    else
        QSLOG(UI_EVENT, kQSLogError, "Unable to terminate kyvelsvc: %s\n", "start failed");
}

namespace {

// False when the library refused the session (an over-long cookie text).
bool handleUI(ThreadArg* a) {
    const char* proxy = a->proxy.empty() ? nullptr : a->proxy.c_str();
    bool ok = g_zrui->init(g_host, nullptr, a->cookies.c_str(), proxy, proxy ? a->proxyPort : -1,
                           a->proxyUser.empty() ? nullptr : a->proxyUser.c_str(),
                           a->proxyPass.empty() ? nullptr : a->proxyPass.c_str(), nullptr, nullptr, nullptr);
    if (ok) {
        try {
            g_zrui->run();
        } catch (...) {
        }
    } else {
        QSLOG(UI_EVENT, kQSLogError, "The tunnel could not be set up with this sign-in");
    }
    QSLOG(UI_EVENT, kQSLogInfo, "waiting for Kyvel service to stop!");
    QSLOG(UI_EVENT, kQSLogInfo, "done...");
    return ok;
}

bool startKyvelService(ThreadArg* a) {
    QSLOG(UI_EVENT, kQSLogInfo, "In startKyvelService");
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (a->host.empty() || getaddrinfo(a->host.c_str(), nullptr, &hints, &res) != 0) {
        QSLOG(UI_EVENT, kQSLogError, "Error unable to resolve host %s\n", a->host.c_str());
        zrgui_update_connection_status(8, -302);
        return false;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &((struct sockaddr_in*)res->ai_addr)->sin_addr, ip, sizeof ip);
    freeaddrinfo(res);
    {
        std::lock_guard<std::mutex> lk(g_stateLock);
        freeStr(g_host);
        freeStr(g_cookies);
        freeStr(g_host_ip);
        g_host = strdup(a->host.c_str());
        g_cookies = strdup(a->cookies.c_str());
        g_host_ip = strdup(ip);
    }
    zruiSetSvcPid(getPID("kyvelsvc"));
    bool started = true;
    if (svc_pid < 1) {
        QSSysClientCmd cmd(ZrGetSysPaths().kyvelsvc);
        if (cmd.executeInBackground(QSSysClientCmd::kLeaveSignalsAlone) != 0) {
            QSLOG(UI_EVENT, kQSLogError, "Unable to launch: %s\n", ZrGetSysPaths().kyvelsvc);
            started = false;
        } else {
            zruiSetSvcPid(getPID("kyvelsvc"));
        }
    }
    return started && handleUI(a);
}

struct ThreadEnd {
    unsigned gen;
    bool launched;
};

// On the GTK thread when a connection thread ends. A later launch owns the
// flag and the window; a launch that failed is told to the page, and its
// hidden sign-in window goes (it would only launch again with the same
// cookies).
gboolean connThreadEnded(gpointer p) {
    std::unique_ptr<ThreadEnd> e(static_cast<ThreadEnd*>(p));
    if (e->gen != g_launchGen) return FALSE;
    // The window goes before the flag is cleared: a reply WebKit hands over
    // while the window and its view are being torn down must not launch.
    if (!e->launched) {
        if (GtkWidget* hidden = gWindowTobeDestroyed) {
            setWindowTobeDestroyed(nullptr);
            gtk_widget_destroy(hidden);
        }
    }
    isAppLaunched = 0;
    if (!e->launched) runScript(gMainWebView, jsCall("raiseAlert", {"Unable to start the VPN connection"}));
    return FALSE;
}

void* startKyvelServiceWrapper(void* p) {
    ThreadArg* a = static_cast<ThreadArg*>(p);
    t_launchGen = a->gen;
    // The tunnel before this one ends first: one tunnel at a time.
    if (a->previous) {
        pthread_join(a->previous->id, nullptr);
        delete a->previous;
    }
    bool launched = startKyvelService(a);
    // No tunnel is left for this launch, whatever the library last said.
    setStatusFor(a->gen, kZruiDisconnected);
    {
        // Only this thread's own copies are freed here.
        std::lock_guard<std::mutex> lk(g_stateLock);
        freeStr(g_host_ip);
        freeStr(g_host);
        freeStr(g_user);
        freeStr(g_password);
        freeStr(g_cookies);
    }
    g_idle_add(connThreadEnded, new ThreadEnd{a->gen, launched});
    QSLOG(UI_EVENT, kQSLogInfo, "Exiting connection thread");
    a->self->done = true;
    delete a;
    return nullptr;
}

}  // namespace

bool signOutActive() {
    std::string ip, cookies, host, proxy, user, pass;
    int port;
    {
        std::lock_guard<std::mutex> lk(g_stateLock);
        if (!g_host_ip) return false;
        ip = g_host_ip;
        if (g_cookies) cookies = g_cookies;
        if (g_host) host = g_host;
        if (g_proxy) proxy = g_proxy;
        if (g_proxyUsername) user = g_proxyUsername;
        if (g_proxyPasswd) pass = g_proxyPasswd;
        port = g_proxyPort;
    }
    return zr_signout(ip.c_str(), nullptr, cookies.c_str(), proxy.empty() ? nullptr : proxy.c_str(),
                      proxy.empty() ? -1 : port, user.empty() ? nullptr : user.c_str(),
                      pass.empty() ? nullptr : pass.c_str(), nullptr, host.empty() ? nullptr : host.c_str());
}

bool readActiveConnectionStatus(std::string& out) {
    const char* t = connectionStatusText(connection_status);
    if (t) out = t;
    return t != nullptr;
}

bool readComplianceStatus(std::string& out) {
    const char* t = complianceStatusText(g_compliance_status);
    if (t) out = t;
    return t != nullptr;
}

StatusConnection statusConnection() {
    std::lock_guard<std::mutex> lk(g_statusLock);
    return StatusConnection{g_statusGen, g_statusTitle, g_statusBaseUrl};
}

// Only the current launch's thread speaks for the pages.
void zrgui_update_connection_status(int status, int) {
    if (status >= 0 && status <= 7) setStatusFor(t_launchGen, status);
}

void zrui_create_gui_thread() {}

// The library calls this on the connection thread; the program ends from
// its own main loop.
void zrgui_zrsvc_terminated() {
    g_idle_add([](gpointer) -> gboolean {
        quitProgram(0);
        return FALSE;
    }, nullptr);
}

bool zr_get_proxy_info(QSStr&, QSStr&, QSStr&, QSStr&, int&) {
    g_proxy_auth_needed = true;
    return false;
}
