// A user's home with a certificate folder, a real keyring session and keys
// stored by kyvelutil: shared by the certificate and key-store tests.
#pragma once

#include <libsecret/secret.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "kyvel_linux/ConnStore/PkKeyring.h"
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

// A keyring item as the secret service shows it.
struct KeyItem {
    std::string collection, label, schema, secret;
    std::map<std::string, std::string> attributes;  // without "xdg:schema"
};

// Every item with the key's two attributes, in any collection.
inline std::vector<KeyItem> Items(const char* name) {
    std::vector<KeyItem> out;
    SecretSchema schema;
    memset(&schema, 0, sizeof schema);
    schema.name = "org.gnome.keyring.PkStorage";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"owner", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"key-name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("owner"), const_cast<char*>("kyvelsvc"));
    g_hash_table_insert(attrs, const_cast<char*>("key-name"), const_cast<char*>(name));
    GList* items = secret_service_search_sync(nullptr, &schema, attrs, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, nullptr);
    for (GList* l = items; l; l = l->next) {
        SecretItem* item = SECRET_ITEM(l->data);
        KeyItem k;
        std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        k.collection = path.substr(0, path.rfind('/'));
        gchar* label = secret_item_get_label(item);
        k.label = label ? label : "";
        g_free(label);
        gchar* schemaName = secret_item_get_schema_name(item);
        k.schema = schemaName ? schemaName : "";
        g_free(schemaName);
        GHashTable* got = secret_item_get_attributes(item);
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, got);
        while (g_hash_table_iter_next(&it, &key, &value))
            if (strcmp(static_cast<const char*>(key), "xdg:schema") != 0)
                k.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
        g_hash_table_unref(got);
        if (SecretValue* v = secret_item_get_secret(item)) {
            gsize len = 0;
            const gchar* text = secret_value_get(v, &len);
            k.secret.assign(text, len);
            secret_value_unref(v);
        }
        out.push_back(k);
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attrs);
    return out;
}

inline std::vector<std::string> ItemCollections(const char* name) {
    std::vector<std::string> out;
    for (const KeyItem& k : Items(name)) out.push_back(k.collection);
    return out;
}

// The key of that name in "login" as the program reads it, or "".
inline std::string KeyInLogin(const char* name) {
    SecureText key;
    if (pk_keyring_read(name, key) != PkKeyringResult::kOk) return "";
    return std::string(key.data(), key.size());
}

// An item of the key's attributes in "login" made without a schema, so it
// lacks libsecret's "xdg:schema" attribute (as another writer may leave it).
inline bool StoreWithoutSchema(const char* name, const std::string& secret) {
    GError* err = nullptr;
    SecretCollection* login = nullptr;
    if (SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err)) {
        GList* cols = secret_service_get_collections(svc);
        for (GList* l = cols; l; l = l->next)
            if (!login && g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)),
                                    "/org/freedesktop/secrets/collection/login") == 0)
                login = SECRET_COLLECTION(g_object_ref(l->data));
        g_list_free_full(cols, g_object_unref);
        g_object_unref(svc);
    }
    SecretItem* item = nullptr;
    if (login) {
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attrs, const_cast<char*>("owner"), const_cast<char*>("kyvelsvc"));
        g_hash_table_insert(attrs, const_cast<char*>("key-name"), const_cast<char*>(name));
        SecretValue* value = secret_value_new(secret.data(), gssize(secret.size()), "text/plain");
        item = secret_item_create_sync(login, nullptr, attrs, "OTHER", value, SECRET_ITEM_CREATE_NONE, nullptr, &err);
        secret_value_unref(value);
        g_hash_table_unref(attrs);
        g_object_unref(login);
    }
    if (err) {
        fprintf(stderr, "item without schema: %s\n", err->message);
        g_error_free(err);
    }
    if (item) g_object_unref(item);
    return item != nullptr;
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
