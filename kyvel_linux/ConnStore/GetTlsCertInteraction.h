// The TLS interaction that answers a gateway's client-certificate request
// with choose_client_certificate; the graphical client sets it on its web
// session and shows the certificate page when the user must choose.
#pragma once

#include <gio/gio.h>
#include <stdint.h>

#include <vector>

#include "kyvel_linux/ConnStore/KyvelCert.h"

G_BEGIN_DECLS

struct GetTlsCertInteractionState;

typedef struct {
    GTlsInteraction parent_instance;
    GTlsCertificate* cert;  // the chosen certificate, or null
    GetTlsCertInteractionState* state;
} GetTlsCertInteraction;

typedef struct {
    GTlsInteractionClass parent_class;
} GetTlsCertInteractionClass;

GType _get_tls_cert_interaction_get_type(void);

G_END_DECLS

// Called when several certificates match and none is preferred; the list is
// borrowed from the certificate store until its next scan.
typedef void (*GetTlsCertAskUser)(const std::vector<KyvelCert*>& matches, void* userData);

// A new interaction holding a reference to cert (which may be null).
GetTlsCertInteraction* get_tls_cert_interaction_new(GTlsCertificate* cert);
// The connection whose "preferredCert" decides between several matches.
void get_tls_cert_interaction_set_connection(GetTlsCertInteraction* self, const char* connName);
void get_tls_cert_interaction_set_ask_user(GetTlsCertInteraction* self, GetTlsCertAskUser ask, void* userData);
// Sets (null: clears) the chosen certificate, reused only for that host and port.
void get_tls_cert_interaction_set_certificate(GetTlsCertInteraction* self, GTlsCertificate* cert, const char* host,
                                              uint16_t port);

// The class's request_certificate.
GTlsInteractionResult request_certificate(GTlsInteraction* interaction, GTlsConnection* connection,
                                          GTlsCertificateRequestFlags flags, GCancellable* cancellable,
                                          GError** error);
