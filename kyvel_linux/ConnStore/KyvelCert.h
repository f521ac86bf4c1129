// Client certificates: PEM files in the user's certificate folder whose
// private keys lie in the keyring (PkKeyring.h), the store that lists them, and
// the choice of one for a gateway's certificate request.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kyvel_linux/ConnStore/SecureText.h"

typedef struct _GTlsCertificate GTlsCertificate;

typedef struct {
    char* subject_name;
    char* expiry_date;
    char* issuer_name;
    char* common_name;
} cert_details_t;

typedef struct {
    cert_details_t details;
    char cert_name[1024];
} cert_entry_t;

// $HOME + "/.kyvel_secure/kyvel/certificates/".
std::string get_cert_folder_path();

class KyvelCert {
public:
    explicit KyvelCert(const char* name);
    KyvelCert(const KyvelCert& other);
    KyvelCert& operator=(const KyvelCert&) = delete;
    // Appends the private key's PEM text.
    virtual bool get_key_data(SecureText& key) = 0;
    virtual bool is_cert_valid();
    virtual ~KyvelCert();

    bool fetch_cert_details();
    std::string get_cert_file_path() const;
    bool get_cert_data(std::string& out) const;
    // Some certificate of the file names this issuer (DER of the name).
    bool is_issued_by(const uint8_t* der, size_t len) const;

    bool m_valid_cert;
    cert_entry_t cert_details;

private:
    void clear_details();
    std::vector<std::string> m_issuers;  // DER issuer names of the file's certificates
};

// A certificate whose key is the keyring item of its name in "login".
class GnomeKeyring : public KyvelCert {
public:
    explicit GnomeKeyring(const char* name) : KyvelCert(name) {}
    bool get_key_data(SecureText& key) override;
    bool is_cert_valid() override;
    bool is_key_exist();
};

enum e_cert_store_type : uint8_t { GNOME_KEYRING = 0, UNSUPPORTED_STORE_TYPE = 1 };
e_cert_store_type get_cert_store_type();

KyvelCert* create_cert_obj(e_cert_store_type type, const char* name);
bool is_regular_file(const char* path);

typedef std::vector<KyvelCert*> cert_ref_list;

class KyvelCertStore {
public:
    KyvelCertStore();
    ~KyvelCertStore();
    KyvelCertStore(const KyvelCertStore&) = delete;
    KyvelCertStore& operator=(const KyvelCertStore&) = delete;

    void create_certs_list();
    void cleanup_cert_list();
    // Scans the folder again.
    cert_ref_list& get_certs_list();
    KyvelCert* get_cert_obj_for_cert_name(const char* name);

    cert_ref_list cert_list;
    static KyvelCertStore* m_cert_store;
};

// The one store (m_cert_store), made on first use without a scan.
KyvelCertStore& kyvel_cert_store();
// Looks the name up in the one store.
KyvelCert* get_kyvel_cert_obj_for_id(const char* name);

// The certificate file followed by its key, as a GLib TLS certificate; null on failure.
GTlsCertificate* get_tls_certificate(KyvelCert* cert);

// An SSL object holding the certificate and its key, for
// QSSSL_set_login_cert_context / QSClient::authenticate; null on failure.
// Released with free_login_cert_context.
void* make_login_cert_context(KyvelCert* cert);
void free_login_cert_context(void* context);

// What to answer a gateway's certificate request.
struct CertChoice {
    enum Kind { kNone, kUse, kAskUser } kind = kNone;
    KyvelCert* cert = nullptr;        // kUse
    std::vector<KyvelCert*> matches;  // every match, in CA then folder order
};

// acceptedCas: the DER names the gateway accepts. One match is used; of
// several, the preferred one when it is among them, otherwise the user chooses.
CertChoice choose_client_certificate(const std::vector<std::string>& acceptedCas, const cert_ref_list& certs,
                                     const char* preferred);
