/*
 * Client certificates are PEM files in the user's certificate folder, each named after the keyring
 * item that holds its private key. Constructing a KyvelCert reads its file and keeps the subject,
 * issuer, expiry and common name as text, plus the DER issuer name of each certificate in the
 * file. GnomeKeyring gets the key from the keyring and counts as valid only while that key exists.
 * KyvelCertStore rebuilds its list of valid certificates from the folder on each get_certs_list
 * and deletes the old list, and choose_client_certificate matches the list against a gateway's
 * accepted authorities. get_tls_certificate and make_login_cert_context join a certificate's file
 * with its key for GLib and OpenSSL.
 */
#include "kyvel_linux/ConnStore/KyvelCert.h"

#include <dirent.h>
#include <fnmatch.h>
#include <gio/gio.h>
#include <glib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "kyvel_linux/ConnStore/PkKeyring.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

const char* const EV = "cert_store";
// A certificate file bigger than this is not read.
const long kMaxCertFile = 1024 * 1024;
// At most this many certificates of one file are read for issuer matching; any later ones are
// ignored.
const int kMaxCertsPerFile = 16;

// The memory BIO's bytes are not NUL-terminated, so the reported length is copied into a new GLib
// string (freed with g_free). An empty BIO gives null, which callers treat as failure.
char* BioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? g_strndup(data, gsize(n)) : nullptr;
}

// Prints the name in OpenSSL's default form (flags 0); null when the name is missing or printing
// fails.
char* NameText(const X509_NAME* name) {
    if (!name) return nullptr;
    BIO* bio = BIO_new(BIO_s_mem());
    char* out = nullptr;
    if (bio && X509_NAME_print_ex(bio, name, 0, 0) >= 0) out = BioText(bio);
    BIO_free(bio);
    return out;
}

// The value of the subject's (last) CN entry.
char* CommonName(const X509_NAME* name) {
    // Each search starts after the previous index, so the loop ends on the last CN: a subject with
    // CN=a then CN=b gives "b". No CN gives null, which fetch_cert_details accepts.
    int idx = -1, last = -1;
    while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) last = idx;
    if (last < 0) return nullptr;
    unsigned char* utf8 = nullptr;
    // The entry is converted to UTF-8 whatever its string type, and n, the byte count, sizes the
    // copy.
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
    if (n < 0) return nullptr;
    char* out = g_strndup(reinterpret_cast<char*>(utf8), gsize(n));
    OPENSSL_free(utf8);
    return out;
}

// Refuses any passphrase prompt, so an encrypted PEM fails to load instead of waiting for terminal
// input.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

std::string get_cert_folder_path() { return conn_store_home_dir() + "/.kyvel_secure/kyvel/certificates/"; }

KyvelCert::KyvelCert(const char* name) : m_valid_cert(false) {
    // Zeroing first makes the detail pointers null, so clear_details can free them
    // unconditionally; g_strlcpy cuts names longer than 1023 characters.
    memset(&cert_details, 0, sizeof cert_details);
    if (name) g_strlcpy(cert_details.cert_name, name, 1024);
    // The file is read and parsed at construction, so a new object already knows whether it is
    // usable.
    m_valid_cert = fetch_cert_details();
}

// A deep copy: each text gets its own GLib copy so that both objects can free theirs, and g_strdup
// keeps a null as null.
KyvelCert::KyvelCert(const KyvelCert& other) : m_valid_cert(other.m_valid_cert), m_issuers(other.m_issuers) {
    memset(&cert_details, 0, sizeof cert_details);
    g_strlcpy(cert_details.cert_name, other.cert_details.cert_name, 1024);
    cert_details.details.subject_name = g_strdup(other.cert_details.details.subject_name);
    cert_details.details.expiry_date = g_strdup(other.cert_details.details.expiry_date);
    cert_details.details.issuer_name = g_strdup(other.cert_details.details.issuer_name);
    cert_details.details.common_name = g_strdup(other.cert_details.details.common_name);
}

KyvelCert::~KyvelCert() { clear_details(); }

bool KyvelCert::is_cert_valid() { return m_valid_cert; }

void KyvelCert::clear_details() {
    g_free(cert_details.details.subject_name);
    g_free(cert_details.details.expiry_date);
    g_free(cert_details.details.issuer_name);
    g_free(cert_details.details.common_name);
    // Also empties the issuer list, so a new fetch starts from nothing.
    memset(&cert_details.details, 0, sizeof cert_details.details);
    m_issuers.clear();
}

std::string KyvelCert::get_cert_file_path() const {
    std::string path = get_cert_folder_path() + cert_details.cert_name + ".pem";
    // Kept within 1023 characters to fit a 1024-byte path buffer.
    if (path.size() > 1023) path.resize(1023);
    return path;
}

bool KyvelCert::get_cert_data(std::string& out) const {
    std::string path = get_cert_file_path();
    struct stat st;
    gchar* text = nullptr;
    gsize len = 0;
    // The size is checked before reading, so a file over kMaxCertFile is never loaded; stat
    // follows links.
    if (stat(path.c_str(), &st) != 0 || st.st_size > kMaxCertFile ||
        !g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        QSLOG(EV, kQSLogError, "Failed to read the certficate %s \n", path.c_str());
        return false;
    }
    // Appends rather than replaces, so callers pass an empty string.
    out.append(text, len);
    g_free(text);
    return true;
}

bool KyvelCert::fetch_cert_details() {
    clear_details();
    std::string path = get_cert_file_path();
    std::string text;
    // Only a regular file is read; a folder or a missing file leaves the certificate invalid with
    // all details null.
    if (!is_regular_file(path.c_str()) || !get_cert_data(text)) {
        QSLOG(EV, kQSLogError, "Error reading cert details for certificate %s \n", path.c_str());
        return false;
    }
    BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
    // The first certificate supplies the displayed details. The AUX reader also accepts
    // trusted-certificate PEM blocks, and the same BIO is then read on for the rest of the file.
    X509* cert = bio ? PEM_read_bio_X509_AUX(bio, nullptr, NoPassphrase, nullptr) : nullptr;
    if (!cert) {
        BIO_free(bio);
        ERR_clear_error();
        QSLOG(EV, kQSLogError, "Error reading cert details for certificate %s \n", path.c_str());
        return false;
    }
    cert_details_t& d = cert_details.details;
    // Subject, issuer and expiry are each required. The first one that fails skips the rest, and
    // the entry is cleared at the end; the common name is optional.
    bool ok = true;
    d.subject_name = NameText(X509_get_subject_name(cert));
    if (!d.subject_name) {
        QSLOG(EV, kQSLogError, "Error reading subject name for certificate %s \n", path.c_str());
        ok = false;
    }
    if (ok) {
        d.common_name = CommonName(X509_get_subject_name(cert));
        d.issuer_name = NameText(X509_get_issuer_name(cert));
        if (!d.issuer_name) {
            QSLOG(EV, kQSLogError, "Error reading issuer name for certificate %s \n", path.c_str());
            ok = false;
        }
    }
    if (ok) {
        BIO* mem = BIO_new(BIO_s_mem());
        if (mem && ASN1_TIME_print(mem, X509_get0_notAfter(cert)) == 1) d.expiry_date = BioText(mem);
        BIO_free(mem);
        if (!d.expiry_date) {
            QSLOG(EV, kQSLogError, "Error reading expiry date for certificate %s \n", path.c_str());
            ok = false;
        }
    }
    // Every certificate of the file counts for the issuer match, as a chain file may hold several.
    for (int i = 0; ok && cert && i < kMaxCertsPerFile; i++) {
        // Each pass records the current certificate's issuer in DER, frees that certificate and
        // reads the next from where the BIO stopped. A file with a leaf followed by an
        // intermediate yields two issuer names.
        unsigned char* der = nullptr;
        int n = i2d_X509_NAME(X509_get_issuer_name(cert), &der);
        if (n > 0) m_issuers.emplace_back(reinterpret_cast<char*>(der), size_t(n));
        OPENSSL_free(der);
        X509_free(cert);
        cert = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
    }
    // Frees whatever certificate is still held when the loop stopped at its limit or never ran;
    // X509_free accepts null.
    X509_free(cert);
    BIO_free(bio);
    // The read that fails at the end of the file leaves an error queued; clearing it keeps it out
    // of later OpenSSL calls.
    ERR_clear_error();
    if (!ok) {
        clear_details();
        return false;
    }
    // The details are also printed to standard output on every successful read.
    fprintf(stdout, "Cert Subject Name: %s\nCert Issuer Name: %s\nCert Expiry Date: %s\n Common Name: %s \n",
            d.subject_name, d.issuer_name, d.expiry_date, d.common_name ? d.common_name : "");
    fflush(stdout);
    return true;
}

bool KyvelCert::is_issued_by(const uint8_t* der, size_t len) const {
    const unsigned char* p = der;
    // der is the gateway's DER name; one that does not parse matches nothing.
    X509_NAME* want = d2i_X509_NAME(nullptr, &p, long(len));
    if (!want) {
        ERR_clear_error();
        return false;
    }
    bool found = false;
    for (const std::string& issuer : m_issuers) {
        const unsigned char* q = reinterpret_cast<const unsigned char*>(issuer.data());
        X509_NAME* have = d2i_X509_NAME(nullptr, &q, long(issuer.size()));
        // Each stored issuer is parsed again and compared with X509_NAME_cmp on its canonical
        // form, so the two encodings need not be byte-identical.
        if (have && X509_NAME_cmp(have, want) == 0) found = true;
        X509_NAME_free(have);
    }
    X509_NAME_free(want);
    return found;
}

bool GnomeKeyring::get_key_data(SecureText& key) {
    std::string err;
    SecureText found;
    // The key is looked up by the certificate's name without ".pem"; on failure key is left as it
    // was.
    PkKeyringResult r = pk_keyring_read(cert_details.cert_name, found, &err);
    if (r != PkKeyringResult::kOk) {
        QSLOG(EV, kQSLogError, "Failed to find the keys from gnome keyring for certificate %s (%s)\n",
              cert_details.cert_name, err.c_str());
        return false;
    }
    QSLOG(EV, kQSLogInfo, "Retrieved the keys successfully from gnome keyring \n");
    key.append(found);
    return true;
}

bool GnomeKeyring::is_key_exist() {
    std::string err;
    // Any result other than kOk, including an unreachable keyring, counts as no key.
    if (pk_keyring_exists(cert_details.cert_name, &err) == PkKeyringResult::kOk) return true;
    QSLOG(EV, kQSLogError, "Failed to find the keys from gnome keyring for certificate %s \n", cert_details.cert_name);
    return false;
}

bool GnomeKeyring::is_cert_valid() {
    // Once the key is found missing the certificate stays invalid; while it is valid, each call
    // asks the keyring again.
    if (!m_valid_cert) return false;
    if (!is_key_exist()) m_valid_cert = false;
    return m_valid_cert;
}

e_cert_store_type get_cert_store_type() { return GNOME_KEYRING; }

// Only keyring-backed certificates are made. The object is returned only when its file parsed and
// its key exists, and the caller then owns it.
KyvelCert* create_cert_obj(e_cert_store_type type, const char* name) {
    if (type != GNOME_KEYRING) {
        QSLOG(EV, kQSLogError, "Failed to create cert object. Unsupported cert type %d \n", int(type));
        return nullptr;
    }
    KyvelCert* cert = new GnomeKeyring(name);
    if (cert->is_cert_valid()) return cert;
    delete cert;
    return nullptr;
}

bool is_regular_file(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

KyvelCertStore* KyvelCertStore::m_cert_store = nullptr;

// An unreachable keyring is only logged; the store is still made, and its certificates then fail
// validation.
KyvelCertStore::KyvelCertStore() {
    if (get_cert_store_type() == GNOME_KEYRING && pk_keyring_reachable() != PkKeyringResult::kOk)
        QSLOG(EV, kQSLogError,
              "Failed to initalize cert store. Gnome Keyring is not avialbale or not configured properly.\n");
    // The application name is set once per process, however many stores are made.
    static bool named = false;
    if (!named) g_set_application_name("kyvelUi");
    named = true;
}

KyvelCertStore::~KyvelCertStore() { cleanup_cert_list(); }

// Deletes the certificates, so every pointer from an earlier list becomes invalid.
void KyvelCertStore::cleanup_cert_list() {
    for (KyvelCert* c : cert_list) delete c;
    cert_list.clear();
}

void KyvelCertStore::create_certs_list() {
    std::string folder = get_cert_folder_path();
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        QSLOG(EV, kQSLogError, "Kyvel cert store not found %s \n", folder.c_str());
        return;
    }
    // readdir returns entries in no set order, and that order carries into the list and into the
    // matches.
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = folder + e->d_name;
        if (!is_regular_file(path.c_str()) || fnmatch("*.pem", e->d_name, 0) != 0) continue;
        // fnmatch has ensured the ".pem" ending, so dropping four characters leaves the keyring
        // item's name: "work.pem" gives "work". Names too long for cert_name are skipped.
        std::string name(e->d_name, strlen(e->d_name) - 4);
        if (name.size() > 1023) continue;
        if (KyvelCert* c = create_cert_obj(GNOME_KEYRING, name.c_str())) cert_list.push_back(c);
    }
    closedir(dir);
}

cert_ref_list& KyvelCertStore::get_certs_list() {
    // Each call rebuilds the list from the folder, so added or removed files and keys show up.
    cleanup_cert_list();
    create_certs_list();
    return cert_list;
}

KyvelCert* KyvelCertStore::get_cert_obj_for_cert_name(const char* name) {
    // Searches only the last scan without rescanning; a null name matches nothing.
    for (KyvelCert* c : cert_list)
        if (name && strcmp(c->cert_details.cert_name, name) == 0) return c;
    QSLOG(EV, kQSLogInfo, "Kyvel certificate not found for cert name %s \n", name ? name : "(null)");
    return nullptr;
}

KyvelCertStore& kyvel_cert_store() {
    // Made on first use and never deleted; it holds no certificates until get_certs_list is
    // called.
    if (!KyvelCertStore::m_cert_store) KyvelCertStore::m_cert_store = new KyvelCertStore();
    return *KyvelCertStore::m_cert_store;
}

KyvelCert* get_kyvel_cert_obj_for_id(const char* name) { return kyvel_cert_store().get_cert_obj_for_cert_name(name); }

GTlsCertificate* get_tls_certificate(KyvelCert* cert) {
    if (!cert) return nullptr;
    std::string certText;
    if (!cert->get_cert_data(certText)) return nullptr;
    SecureText pem;
    // The certificate text joins the key in one secure buffer. The added line feed keeps the key's
    // BEGIN line off the certificate's last line.
    pem.append(certText.data(), certText.size());
    if (!certText.empty() && certText.back() != '\n') pem.append("\n", 1);
    // Uses the subclass's key lookup; without a key no certificate is made.
    if (!cert->get_key_data(pem)) return nullptr;
    GError* err = nullptr;
    // GLib parses the certificate and its private key from the one PEM text, and refuses the pair
    // when either cannot be used.
    GTlsCertificate* tls = g_tls_certificate_new_from_pem(pem.c_str(), gssize(pem.size()), &err);
    if (!tls) {
        QSLOG(EV, kQSLogError, "The certificate %s and its key were refused: %s", cert->cert_details.cert_name,
              err ? err->message : "");
        if (err) g_error_free(err);
    }
    return tls;
}

void* make_login_cert_context(KyvelCert* cert) {
    if (!cert) return nullptr;
    std::string certText;
    SecureText key;
    // Only the first certificate of the file is used here, unlike the issuer list.
    if (!cert->get_cert_data(certText) || !cert->get_key_data(key)) return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    BIO* cbio = BIO_new_mem_buf(certText.data(), int(certText.size()));
    BIO* kbio = BIO_new_mem_buf(key.data(), int(key.size()));
    X509* x = cbio ? PEM_read_bio_X509(cbio, nullptr, NoPassphrase, nullptr) : nullptr;
    EVP_PKEY* pkey = kbio ? PEM_read_bio_PrivateKey(kbio, nullptr, NoPassphrase, nullptr) : nullptr;
    SSL* ssl = nullptr;
    // The certificate and key must both load, be accepted by the context and match each other
    // before an SSL object is made.
    if (ctx && x && pkey && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, pkey) == 1 &&
        SSL_CTX_check_private_key(ctx) == 1)
        ssl = SSL_new(ctx);
    if (!ssl)
        QSLOG(EV, kQSLogError, "The certificate %s and its key do not make a login certificate",
              cert->cert_details.cert_name);
    // The context took its own references to x and pkey, so these are released on every path.
    EVP_PKEY_free(pkey);
    X509_free(x);
    BIO_free(kbio);
    BIO_free(cbio);
    SSL_CTX_free(ctx);  // the SSL object keeps its own reference
    ERR_clear_error();
    return ssl;
}

void free_login_cert_context(void* context) { SSL_free(static_cast<SSL*>(context)); }

CertChoice choose_client_certificate(const std::vector<std::string>& acceptedCas, const cert_ref_list& certs,
                                     const char* preferred) {
    // Authorities form the outer loop, so matches are ordered by the gateway's list first and by
    // folder order second.
    CertChoice choice;
    for (const std::string& ca : acceptedCas)
        for (KyvelCert* c : certs)
            if (c->is_issued_by(reinterpret_cast<const uint8_t*>(ca.data()), ca.size())) choice.matches.push_back(c);
    if (choice.matches.empty()) {
        QSLOG(EV, kQSLogInfo, "No certificate found in cert store");
        return choice;
    }
    // A single match is used without consulting the preference.
    if (choice.matches.size() == 1) {
        choice.kind = CertChoice::kUse;
        choice.cert = choice.matches[0];
        return choice;
    }
    // A preferred certificate the gateway would not accept is no answer.
    for (KyvelCert* c : choice.matches) {
        if (preferred && preferred[0] && strcmp(c->cert_details.cert_name, preferred) == 0) {
            choice.kind = CertChoice::kUse;
            choice.cert = c;
            return choice;
        }
    }
    // Several matches and no usable preference leave the choice to the user through matches.
    choice.kind = CertChoice::kAskUser;
    return choice;
}
