// Client certificates for the gateway's pages: WebKit asks through the
// view's "authenticate" signal with host and port only, so the names of the
// issuers the gateway accepts come from a probe handshake of our own
// (IssuerProbe.h).
#include "kyvel_linux/ConnStore/KyvelCert.h"
#include "kyvel_linux/kyvelUi/IssuerProbe.h"
#include "kyvel_linux/kyvelUi/KyvelUiState.h"
#include "xplatform/qsxp/QSLog.h"

#define CERT_EVENT "cert_store"

gboolean authenticateCb(WebKitWebView*, WebKitAuthenticationRequest* req, gpointer) {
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
    if (use) g_object_unref(use);
    return TRUE;
}
