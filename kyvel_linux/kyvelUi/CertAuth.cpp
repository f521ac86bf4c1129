// Client certificates for the gateway's pages: WebKit asks through the
// view's "authenticate" signal with host and port only, so the names of the
// issuers the gateway accepts come from a probe handshake of our own
// (IssuerProbe.h).
#include "kyvel_linux/ConnStore/KyvelCert.h"
#include "kyvel_linux/kyvelUi/IssuerProbe.h"
#include "kyvel_linux/kyvelUi/KyvelUiState.h"
#include "xplatform/qsxp/QSLog.h"

#define CERT_EVENT "cert_store"

namespace {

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

}  // namespace

gboolean certLoadFailedCb(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    // WebKit's own cancellations (a new load, a stop) come in its own domain.
    if (view != gAnsweredView || !uri || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        gReloadsLeft <= 0)
        return FALSE;
    --gReloadsLeft;
    QSLOG(CERT_EVENT, kQSLogInfo, "The connection was given up while its certificate was chosen; loading again");
    webkit_web_view_load_uri(view, uri);
    return TRUE;
}

gboolean authenticateCb(WebKitWebView* view, WebKitAuthenticationRequest* req, gpointer) {
    if (webkit_authentication_request_get_scheme(req) != WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED)
        return FALSE;
    GTlsCertificate* use = gClientCert ? G_TLS_CERTIFICATE(g_object_ref(gClientCert)) : nullptr;
    if (!use) {
        std::vector<std::string> cas =
            probeAcceptedIssuers(webkit_authentication_request_get_host(req),
                                 webkit_authentication_request_get_port(req));
        // The one store: gMatchingCerts points into its list, where the page's
        // choice is looked up.
        gMatchingCerts.clear();
        CertChoice choice =
            choose_client_certificate(cas, kyvel_cert_store().get_certs_list(), g_activeConnEntry.preferredCert);
        if (choice.kind == CertChoice::kUse && choice.cert) {
            snprintf(g_activeConnEntry.preferredCert, sizeof g_activeConnEntry.preferredCert, "%s",
                     choice.cert->cert_details.cert_name);
            use = get_tls_certificate(choice.cert);
            // Kept for this sign-in: a connection opened again is answered at once.
            if (use) gClientCert = G_TLS_CERTIFICATE(g_object_ref(use));
        } else if (choice.kind == CertChoice::kAskUser) {
            gMatchingCerts = choice.matches;
            QSLOG(CERT_EVENT, kQSLogInfo, "Several certificates match; asking the user");
            if (gVpnWindow) gtk_widget_hide(gVpnWindow);
            showClientCertsList();
            webkit_authentication_request_cancel(req);
            return TRUE;
        }
    }
    WebKitCredential* cred = webkit_credential_new_for_certificate(use, WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(req, cred);
    webkit_credential_free(cred);
    noteAnswer(view);
    if (use) g_object_unref(use);
    return TRUE;
}
