// Client certificates for the gateway's pages: WebKit asks through the
// view's "authenticate" signal with host and port only, so the names of the
// issuers the gateway accepts come from a probe handshake of our own
// (IssuerProbe.h). The probe runs on a worker thread: the windows stay
// live while a slow gateway is waited for, and the request is answered from
// the main loop when the probe ends or its deadline passes.
#include <atomic>

#include "kyvel_linux/ConnStore/KyvelCert.h"
#include "kyvel_linux/kyvelUi/IssuerProbe.h"
#include "kyvel_linux/kyvelUi/KyvelUiState.h"
#include "kyvel_linux/kyvelUi/PageBridge.h"
#include "xplatform/qsxp/QSLog.h"

#define CERT_EVENT "cert_store"

namespace {

#ifdef KYVELUI_TESTHOOKS
// The test build: a held gateway shows the deadline without a long wait.
const std::chrono::milliseconds kProbeDeadline{3000};
#else
const std::chrono::milliseconds kProbeDeadline = kIssuerProbeDeadline;
#endif

// WebKit gives up a connection whose handshake waits too long (about 10 s)
// for our answer, which the probe and the keyring can take on a busy
// machine; the page waiting on it then fails as cancelled. The view
// answered last loads such a page again, a few times at most.
WebKitWebView* gAnsweredView = nullptr;
int gReloadsLeft = 0;
const int kReloadsAfterAnswer = 3;

void noteAnswer(WebKitWebView* view) {
    if (view == gAnsweredView) return;
    if (gAnsweredView) g_object_remove_weak_pointer(G_OBJECT(gAnsweredView), (gpointer*)&gAnsweredView);
    gAnsweredView = view;
    g_object_add_weak_pointer(G_OBJECT(view), (gpointer*)&gAnsweredView);
    gReloadsLeft = kReloadsAfterAnswer;
}

// A certificate request waiting for a probe.
struct Waiter {
    WebKitAuthenticationRequest* req;  // held
    WebKitWebView* view;               // weak: a window closed meanwhile clears it
    std::string givenUpUri;            // the page whose connection WebKit gave up meanwhile
    bool cancelledByView = false;      // WebKit cancelled the request itself
};

void requestCancelledCb(WebKitAuthenticationRequest*, gpointer data) {
    static_cast<Waiter*>(data)->cancelledByView = true;
}

// One probe of host:port; the requests of every view asking that gateway
// meanwhile wait for it. Counted by hand: a std::shared_ptr's out-of-line
// parts, exported by this program, would stand in for the libraries' own.
struct ProbeJob {
    std::atomic<int> refs{1};
    std::string host;
    unsigned port = 0;
    IssuerProbeResult result;  // the worker's, read once the task has ended
    // Main loop only.
    std::vector<Waiter*> waiters;
    guint timer = 0;
    bool answered = false;
};
std::vector<ProbeJob*> gProbes;  // in flight, each with a reference

ProbeJob* refJob(ProbeJob* job) {
    job->refs.fetch_add(1);
    return job;
}

void unrefJob(gpointer p) {
    ProbeJob* job = static_cast<ProbeJob*>(p);
    if (job->refs.fetch_sub(1) == 1) delete job;
}

void dropWaiter(Waiter* w) {
    g_signal_handlers_disconnect_by_func(w->req, (gpointer)requestCancelledCb, w);
    if (w->view) g_object_remove_weak_pointer(G_OBJECT(w->view), (gpointer*)&w->view);
    g_object_unref(w->req);  // unanswered: WebKit cancels it
    delete w;
}

bool viewLives(WebKitWebView* view) {
    return view && g_object_get_data(G_OBJECT(view), kSignalDataKey) != nullptr;
}

void answerWith(Waiter* w, GTlsCertificate* use) {
    WebKitCredential* cred = webkit_credential_new_for_certificate(use, WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(w->req, cred);
    webkit_credential_free(cred);
    noteAnswer(w->view);
    // Not over a load started meanwhile.
    if (!w->givenUpUri.empty() && gReloadsLeft > 0 && w->view && !webkit_web_view_is_loading(w->view)) {
        --gReloadsLeft;
        QSLOG(CERT_EVENT, kQSLogInfo, "The connection was given up while its certificate was chosen; loading again");
        webkit_web_view_load_uri(w->view, w->givenUpUri.c_str());
    }
}

// The certificate for the names the gateway accepts; null with `ask` set
// when the user has to choose.
GTlsCertificate* certificateFor(const std::vector<std::string>& cas, bool& ask) {
    ask = false;
    if (gClientCert) return G_TLS_CERTIFICATE(g_object_ref(gClientCert));
    // The one store: gMatchingCerts points into its list, where the page's
    // choice is looked up.
    gMatchingCerts.clear();
    CertChoice choice =
        choose_client_certificate(cas, kyvel_cert_store().get_certs_list(), g_activeConnEntry.preferredCert);
    if (choice.kind == CertChoice::kUse && choice.cert) {
        snprintf(g_activeConnEntry.preferredCert, sizeof g_activeConnEntry.preferredCert, "%s",
                 choice.cert->cert_details.cert_name);
        GTlsCertificate* use = get_tls_certificate(choice.cert);
        // Kept for this sign-in: a connection opened again is answered at once.
        if (use) gClientCert = G_TLS_CERTIFICATE(g_object_ref(use));
        return use;
    }
    if (choice.kind == CertChoice::kAskUser) {
        gMatchingCerts = choice.matches;
        ask = true;
    }
    return nullptr;
}

void finishProbe(ProbeJob* job, const IssuerProbeResult& result) {
    if (job->answered) return;
    job->answered = true;
    if (job->timer) g_source_remove(job->timer);
    job->timer = 0;
    for (auto it = gProbes.begin(); it != gProbes.end(); ++it)
        if (*it == job) {
            gProbes.erase(it);
            unrefJob(job);  // the caller holds its own
            break;
        }
    std::vector<Waiter*> waiters;
    waiters.swap(job->waiters);
    // Windows closed meanwhile: their sign-in is gone, nothing is asked or shown for them.
    std::vector<Waiter*> live;
    for (Waiter* w : waiters) {
        if (viewLives(w->view))
            live.push_back(w);
        else
            dropWaiter(w);
    }
    if (live.empty()) return;
    if (result.timedOut) {
        QSLOG(CERT_EVENT, kQSLogError, "The gateway did not ask for a certificate in time");
        runScript(gMainWebView,
                  jsCall("raiseAlert", {"The gateway did not answer in time; signing in without a client certificate"}));
    }
    bool ask = false;
    GTlsCertificate* use = certificateFor(result.cas, ask);
    if (ask) {
        QSLOG(CERT_EVENT, kQSLogInfo, "Several certificates match; asking the user");
        if (gVpnWindow) gtk_widget_hide(gVpnWindow);
        showClientCertsList();
        for (Waiter* w : live) {
            webkit_authentication_request_cancel(w->req);
            dropWaiter(w);
        }
        return;
    }
    for (Waiter* w : live) {
        answerWith(w, use);
        dropWaiter(w);
    }
    if (use) g_object_unref(use);
}

void probeThread(GTask* task, gpointer, gpointer data, GCancellable*) {
    ProbeJob* job = static_cast<ProbeJob*>(data);
    job->result = probeAcceptedIssuersWithin(job->host.c_str(), job->port, kProbeDeadline);
    g_task_return_boolean(task, TRUE);
}

void probeEnded(GObject*, GAsyncResult* res, gpointer) {
    ProbeJob* job = static_cast<ProbeJob*>(g_task_get_task_data(G_TASK(res)));
    finishProbe(job, job->result);
}

// The main loop's own bound: the name lookup before the worker's deadline
// is not bounded by it.
gboolean probeDeadlinePassed(gpointer data) {
    ProbeJob* job = static_cast<ProbeJob*>(data);
    job->timer = 0;
    IssuerProbeResult late;
    late.timedOut = true;
    finishProbe(job, late);
    return FALSE;  // its reference goes with the source
}

// Takes the caller's reference for the list of probes in flight.
void startProbe(ProbeJob* job) {
    gProbes.push_back(job);
    GTask* task = g_task_new(nullptr, nullptr, probeEnded, nullptr);
    g_task_set_task_data(task, refJob(job), unrefJob);
    g_task_run_in_thread(task, probeThread);
    g_object_unref(task);
    // A little after the worker's own deadline, so its answer normally comes first.
    job->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, (guint)kProbeDeadline.count() + 1000, probeDeadlinePassed,
                                    refJob(job), unrefJob);
}

Waiter* waiterOf(WebKitWebView* view) {
    for (ProbeJob* job : gProbes)
        for (Waiter* w : job->waiters)
            if (w->view == view) return w;
    return nullptr;
}

}  // namespace

gboolean certLoadFailedCb(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    if (!uri) return FALSE;
    // On a busy machine the view may cancel a certificate request just after
    // it asked: the handshake goes on without one and the load fails in
    // WebKit's own domain. Unless loaded again, the page never comes.
    Waiter* w = waiterOf(view);
    if (w && w->cancelledByView && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        w->givenUpUri = uri;
        return TRUE;
    }
    // WebKit's own cancellations (a new load, a stop) come in its own domain.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return FALSE;
    if (w) {
        // Loaded again once the probe has answered.
        w->givenUpUri = uri;
        return TRUE;
    }
    if (view != gAnsweredView || gReloadsLeft <= 0) return FALSE;
    --gReloadsLeft;
    QSLOG(CERT_EVENT, kQSLogInfo, "The connection was given up while its certificate was chosen; loading again");
    webkit_web_view_load_uri(view, uri);
    return TRUE;
}

gboolean authenticateCb(WebKitWebView* view, WebKitAuthenticationRequest* req, gpointer) {
    if (webkit_authentication_request_get_scheme(req) != WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED)
        return FALSE;
    Waiter* w = new Waiter{WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(req)), view, ""};
    g_object_add_weak_pointer(G_OBJECT(view), (gpointer*)&w->view);
    g_signal_connect(req, "cancelled", G_CALLBACK(requestCancelledCb), w);
    if (gClientCert) {
        answerWith(w, gClientCert);
        dropWaiter(w);
        return TRUE;
    }
    const char* host = webkit_authentication_request_get_host(req);
    unsigned port = webkit_authentication_request_get_port(req);
    ProbeJob* job = nullptr;
    for (ProbeJob* j : gProbes)
        if (j->host == (host ? host : "") && j->port == port) job = j;
    if (!job) {
        job = new ProbeJob();
        job->host = host ? host : "";
        job->port = port;
        startProbe(job);
    }
    job->waiters.push_back(w);
    return TRUE;
}
