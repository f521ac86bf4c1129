/*
 * Answers a gateway's client-certificate request on a TLS connection. When the request comes from
 * the same host and port as before, it reuses the certificate it chose then. Otherwise it matches
 * the authorities the gateway names against a fresh scan of the certificate store and against the
 * connection's preferredCert from the connection store. A single choice is built into a GLib TLS
 * certificate, set on the connection and remembered with that host and port. Several matches with
 * no usable preference go to the ask-user callback, and the request stays unhandled. Each instance
 * owns a state object, created in init and deleted in Finalize.
 */
#include "kyvel_linux/ConnStore/GetTlsCertInteraction.h"

#include <string>

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "xplatform/qsxp/QSLog.h"

struct GetTlsCertInteractionState {
    std::string host;
    uint16_t port = 0;
    std::string connName;
    GetTlsCertAskUser ask = nullptr;
    void* askData = nullptr;
};

G_DEFINE_TYPE(GetTlsCertInteraction, _get_tls_cert_interaction, G_TYPE_TLS_INTERACTION)

namespace {

// Log category shared with the certificate store's messages.
const char* const EV = "cert_store";

// Releases the held certificate reference and deletes the per-instance state, then chains to the
// parent's finalize, which must come after this class's own members are released.
void Finalize(GObject* obj) {
    GetTlsCertInteraction* self = reinterpret_cast<GetTlsCertInteraction*>(obj);
    g_clear_object(&self->cert);
    delete self->state;
    self->state = nullptr;
    G_OBJECT_CLASS(_get_tls_cert_interaction_parent_class)->finalize(obj);
}

// Host and port the connection was made for.
void ServerIdentity(GTlsConnection* connection, std::string& host, uint16_t& port) {
    host.clear();
    port = 0;
    // Only client connections carry a server identity; anything else leaves the host empty and the
    // port 0.
    if (!G_IS_TLS_CLIENT_CONNECTION(connection)) return;
    GSocketConnectable* id = g_tls_client_connection_get_server_identity(G_TLS_CLIENT_CONNECTION(connection));
    if (id && G_IS_NETWORK_ADDRESS(id)) {
        host = g_network_address_get_hostname(G_NETWORK_ADDRESS(id));
        port = g_network_address_get_port(G_NETWORK_ADDRESS(id));
    } else if (id && G_IS_NETWORK_SERVICE(id)) {
        // A service identity names only a domain, so the port stays 0 in that case.
        host = g_network_service_get_domain(G_NETWORK_SERVICE(id));
    }
}

}  // namespace

// Installs request_certificate as the handler for certificate requests and Finalize for cleanup.
static void _get_tls_cert_interaction_class_init(GetTlsCertInteractionClass* klass) {
    G_TLS_INTERACTION_CLASS(klass)->request_certificate = request_certificate;
    G_OBJECT_CLASS(klass)->finalize = Finalize;
}

static void _get_tls_cert_interaction_init(GetTlsCertInteraction* self) {
    self->cert = nullptr;
    self->state = new GetTlsCertInteractionState();
}

// The reference taken on cert is released by Finalize or by a later set_certificate.
GetTlsCertInteraction* get_tls_cert_interaction_new(GTlsCertificate* cert) {
    GetTlsCertInteraction* self =
        static_cast<GetTlsCertInteraction*>(g_object_new(_get_tls_cert_interaction_get_type(), nullptr));
    if (cert) self->cert = G_TLS_CERTIFICATE(g_object_ref(cert));
    return self;
}

void get_tls_cert_interaction_set_connection(GetTlsCertInteraction* self, const char* connName) {
    self->state->connName = connName ? connName : "";
}

void get_tls_cert_interaction_set_ask_user(GetTlsCertInteraction* self, GetTlsCertAskUser ask, void* userData) {
    self->state->ask = ask;
    self->state->askData = userData;
}

void get_tls_cert_interaction_set_certificate(GetTlsCertInteraction* self, GTlsCertificate* cert, const char* host,
                                              uint16_t port) {
    // The new certificate is recorded together with host and port, which request_certificate
    // compares with the server identity before reusing it.
    g_clear_object(&self->cert);
    if (cert) self->cert = G_TLS_CERTIFICATE(g_object_ref(cert));
    self->state->host = host ? host : "";
    self->state->port = port;
}

GTlsInteractionResult request_certificate(GTlsInteraction* interaction, GTlsConnection* connection,
                                          GTlsCertificateRequestFlags, GCancellable*, GError**) {
    GetTlsCertInteraction* self = reinterpret_cast<GetTlsCertInteraction*>(interaction);
    std::string host;
    uint16_t port = 0;
    ServerIdentity(connection, host, port);
    // A chosen certificate serves only the gateway it was chosen for.
    if (self->cert && host == self->state->host && port == self->state->port) {
        g_tls_connection_set_certificate(connection, self->cert);
        return G_TLS_INTERACTION_HANDLED;
    }
    // Each accepted authority arrives as the DER encoding of a distinguished name; copying it into
    // a string lets the list be freed right away.
    std::vector<std::string> cas;
    if (G_IS_TLS_CLIENT_CONNECTION(connection)) {
        GList* list = g_tls_client_connection_get_accepted_cas(G_TLS_CLIENT_CONNECTION(connection));
        for (GList* l = list; l; l = l->next) {
            GByteArray* der = static_cast<GByteArray*>(l->data);
            cas.emplace_back(reinterpret_cast<const char*>(der->data), der->len);
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(g_byte_array_unref));
    }
    // With no authorities named there is nothing to match against, so this interaction supplies no
    // certificate.
    if (cas.empty()) {
        QSLOG(EV, kQSLogInfo, "The gateway names no accepted certificate authority");
        return G_TLS_INTERACTION_UNHANDLED;
    }
    // get_certs_list rescans the folder and deletes the previous scan's certificates, so matches
    // handed to an earlier ask callback are no longer valid after this call.
    cert_ref_list& certs = kyvel_cert_store().get_certs_list();
    char preferred[1024] = "";
    // preferred stays empty when no connection is set or its store line has no preferredCert,
    // which leaves several matches to the user.
    if (!self->state->connName.empty()) get_default_cert_for_connection(self->state->connName.c_str(), preferred);
    CertChoice choice = choose_client_certificate(cas, certs, preferred);
    // The user's answer comes later through the callback, so this request returns unhandled for
    // now.
    if (choice.kind == CertChoice::kAskUser) {
        if (self->state->ask) self->state->ask(choice.matches, self->state->askData);
        return G_TLS_INTERACTION_UNHANDLED;
    }
    if (choice.kind != CertChoice::kUse) return G_TLS_INTERACTION_UNHANDLED;
    GTlsCertificate* tls = get_tls_certificate(choice.cert);
    // Recording the certificate with this host and port lets the next request from the same
    // gateway skip the scan; a null tls clears the held certificate.
    get_tls_cert_interaction_set_certificate(self, tls, host.c_str(), port);
    if (tls) {
        g_tls_connection_set_certificate(connection, tls);
        // set_certificate and the connection each took their own reference, so the one returned by
        // get_tls_certificate is released.
        g_object_unref(tls);
    }
    return G_TLS_INTERACTION_HANDLED;
}
