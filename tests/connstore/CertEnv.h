// A user's home with a certificate folder, a real keyring session and keys
// stored by kyvelutil: shared by the certificate and key-store tests.
#pragma once

#include <libsecret/secret.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/connstore/KeyringSession.h"
#include "tests/pki/TestPeers.h"

namespace certenv {

inline std::string CertDir(const std::string& home) { return home + "/.kyvel_secure/kyvel/certificates/"; }

inline void MakeFolders(const std::string& home) {
    for (const char* sub : {"/.kyvel_secure", "/.kyvel_secure/kyvel", "/.kyvel_secure/kyvel/certificates"})
        mkdir((home + sub).c_str(), 0700);
}

// Standard output and error of one program run.
struct RunResult {
    int status = -1;
    std::string out, err;
};

inline RunResult RunProgram(const std::vector<std::string>& argv, const std::string& scratch) {
    RunResult r;
    testpeers::Process p;
    if (!p.Start(argv, scratch + "/prog.out", scratch + "/prog.err")) return r;
    r.status = p.Wait(60000);
    r.out = testpeers::ReadFile(scratch + "/prog.out");
    r.err = testpeers::ReadFile(scratch + "/prog.err");
    return r;
}

// The base64 lines of a PEM key file: what must never show up anywhere.
inline std::vector<std::string> KeyLines(const std::string& pemPath) {
    std::vector<std::string> out;
    std::string text = testpeers::ReadFile(pemPath);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (line.size() >= 16 && line.compare(0, 5, "-----") != 0) out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

// Where a line of the key shows up in text, or "".
inline std::string FindKeyLine(const std::string& text, const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
        if (text.find(l) != std::string::npos) return l;
    return "";
}

// The DER of a certificate file's subject (a CA name as a gateway sends it).
inline std::string SubjectDer(const std::string& pemPath) {
    std::string der;
    if (FILE* f = fopen(pemPath.c_str(), "r")) {
        if (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            unsigned char* p = nullptr;
            int n = i2d_X509_NAME(X509_get_subject_name(x), &p);
            if (n > 0) der.assign(reinterpret_cast<char*>(p), size_t(n));
            OPENSSL_free(p);
            X509_free(x);
        }
        fclose(f);
    }
    return der;
}

// Every item with the key's two attributes, in any collection.
inline std::vector<std::string> ItemCollections(const char* name) {
    std::vector<std::string> out;
    SecretSchema schema;
    memset(&schema, 0, sizeof schema);
    schema.name = "org.gnome.keyring.PkStorage";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"owner", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"key-name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("owner"), const_cast<char*>("kyvelsvc"));
    g_hash_table_insert(attrs, const_cast<char*>("key-name"), const_cast<char*>(name));
    GList* items = secret_service_search_sync(nullptr, &schema, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
    for (GList* l = items; l; l = l->next) {
        std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
        out.push_back(path.substr(0, path.rfind('/')));
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attrs);
    return out;
}

// An item of the key's attributes in the in-memory "session" collection.
inline bool StoreInSessionCollection(const char* name, const std::string& secret) {
    SecretSchema schema;
    memset(&schema, 0, sizeof schema);
    schema.name = "org.gnome.keyring.PkStorage";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"owner", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"key-name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* err = nullptr;
    bool ok = secret_password_store_sync(&schema, SECRET_COLLECTION_SESSION, "Kyvel Service", secret.c_str(), nullptr,
                                         &err, "owner", "kyvelsvc", "key-name", name, nullptr);
    if (err) {
        fprintf(stderr, "session item: %s\n", err->message);
        g_error_free(err);
    }
    return ok;
}

}  // namespace certenv
