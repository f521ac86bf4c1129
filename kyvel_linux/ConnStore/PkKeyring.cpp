/*
 * Stores, reads, checks and deletes private keys as items of the keyring's "login" collection
 * through libsecret; each item is tagged with owner "kyvelsvc" and the key's name. Every public
 * call first checks that the session bus has the secret service or can start it. It then finds
 * "login" by object path, unlocks it when needed, and only then searches by the two attributes.
 * Results come back as PkKeyringResult values with an optional error text for the user. A store
 * replaces the item and then deletes any other item of the same name, so one remains.
 */
#include "kyvel_linux/ConnStore/PkKeyring.h"

#include <libsecret/secret.h>
#include <string.h>

namespace {

// Collections are matched by this D-Bus object path, not by label or alias.
const char* const kCollectionPath = "/org/freedesktop/secrets/collection/login";

// Both schemas are filled on the first call and reused; matchName selects the one used to create
// items.
const SecretSchema* Schema(bool matchName) {
    // Searches match any item with the two attributes; new items carry the
    // schema name so the keyring files them as type 256.
    static SecretSchema search, create;
    static bool made = false;
    if (!made) {
        for (SecretSchema* s : {&search, &create}) {
            memset(s, 0, sizeof *s);
            s->name = "org.gnome.keyring.PkStorage";
            s->attributes[0].name = "owner";
            s->attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
            s->attributes[1].name = "key-name";
            s->attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        }
        search.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        create.flags = SECRET_SCHEMA_NONE;
        made = true;
    }
    return matchName ? &create : &search;
}

// Takes ownership of err and frees it whether or not error is given; the text is what, followed by
// ": " and the GLib message when there is one.
void SetError(std::string* error, const char* what, GError* err) {
    if (error) *error = std::string(what) + (err ? std::string(": ") + err->message : std::string());
    if (err) g_error_free(err);
}

const char kServiceName[] = "org.freedesktop.secrets";

// The bus daemon's answer to one of its own methods, or null.
GVariant* BusCall(GDBusConnection* bus, const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// The secret service's name has an owner or can be started.
bool ServiceOnBus(GDBusConnection* bus) {
    gboolean there = FALSE;
    // A running owner is enough; only when there is none are the activatable names listed, since
    // the bus can start such a service on demand.
    if (GVariant* r = BusCall(bus, "NameHasOwner", g_variant_new("(s)", kServiceName))) {
        g_variant_get(r, "(b)", &there);
        g_variant_unref(r);
    }
    if (GVariant* r = there ? nullptr : BusCall(bus, "ListActivatableNames", nullptr)) {
        GVariantIter* names = nullptr;
        const gchar* n = nullptr;
        // Each name is borrowed from the variant by "&s", so only the iterator and the reply are
        // freed; the loop stops at the first exact match.
        g_variant_get(r, "(as)", &names);
        while (!there && g_variant_iter_loop(names, "&s", &n)) there = strcmp(n, kServiceName) == 0;
        g_variant_iter_free(names);
        g_variant_unref(r);
    }
    return there;
}

// The secret service, asked for only when the bus has one: on a bus without
// it the library would print warnings of its own.
SecretService* Service(SecretServiceFlags flags, std::string* error) {
    GError* err = nullptr;
    // The bus is needed only for the check and is released right after it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        SetError(error, "the keyring service cannot be reached", err);
        return nullptr;
    }
    bool there = ServiceOnBus(bus);
    g_object_unref(bus);
    if (!there) {
        SetError(error, "the session bus has no secret service", nullptr);
        return nullptr;
    }
    // Reached only after the check passes; flags decide whether collections are loaded, which
    // LoginCollection needs and pk_keyring_reachable does not.
    SecretService* svc = secret_service_get_sync(flags, nullptr, &err);
    if (!svc) SetError(error, "the keyring service cannot be reached", err);
    return svc;
}

// The "login" collection, unlocked; null with *result set otherwise.
SecretCollection* LoginCollection(PkKeyringResult* result, std::string* error) {
    GError* err = nullptr;
    SecretService* svc = Service(SECRET_SERVICE_LOAD_COLLECTIONS, error);
    if (!svc) {
        *result = PkKeyringResult::kUnreachable;
        return nullptr;
    }
    SecretCollection* found = nullptr;
    GList* cols = secret_service_get_collections(svc);
    // The first collection with the login path is kept with a reference of its own, and the whole
    // list is released afterwards in one call.
    for (GList* l = cols; l; l = l->next) {
        SecretCollection* c = SECRET_COLLECTION(l->data);
        if (!found && g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(c)), kCollectionPath) == 0)
            found = SECRET_COLLECTION(g_object_ref(c));
    }
    g_list_free_full(cols, g_object_unref);
    g_object_unref(svc);
    if (!found) {
        *result = PkKeyringResult::kFailed;
        SetError(error, "the keyring has no \"login\" collection", nullptr);
        return nullptr;
    }
    // A locked collection is unlocked here, which may prompt the user; the call returns how many
    // objects it unlocked, so fewer than one means "login" stayed locked.
    if (secret_collection_get_locked(found)) {
        GList* objs = g_list_append(nullptr, found);
        gint n = secret_service_unlock_sync(secret_collection_get_service(found), objs, nullptr, nullptr, &err);
        g_list_free(objs);
        if (n < 1) {
            g_object_unref(found);
            *result = PkKeyringResult::kFailed;
            SetError(error, "the \"login\" collection is locked", err);
            return nullptr;
        }
    }
    *result = PkKeyringResult::kOk;
    return found;
}

// The table has no free functions, so it borrows name and the literals; every caller releases it
// within the same call, while name is still alive.
GHashTable* Attributes(const char* name) {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("owner"), const_cast<char*>("kyvelsvc"));
    g_hash_table_insert(attrs, const_cast<char*>("key-name"), const_cast<char*>(name));
    return attrs;
}

// The items of that name in "login"; *ok false when the search failed.
GList* Search(SecretCollection* col, const char* name, bool loadSecrets, bool* ok, std::string* error) {
    GError* err = nullptr;
    GHashTable* attrs = Attributes(name);
    // SECRET_SEARCH_ALL returns every matching item rather than one, SECRET_SEARCH_UNLOCK unlocks
    // them, and secrets are loaded only when a read needs them.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    GList* items = secret_collection_search_sync(col, Schema(false), attrs, SecretSearchFlags(flags), nullptr, &err);
    // ok comes from err alone, because a failed search and an empty one can both return no items.
    g_hash_table_unref(attrs);
    *ok = err == nullptr;
    if (err) SetError(error, "the keyring search failed", err);
    return items;
}

}  // namespace

PkKeyringResult pk_keyring_reachable(std::string* error) {
    // Only checks that the service can be obtained; collections are not loaded and "login" is not
    // touched.
    SecretService* svc = Service(SECRET_SERVICE_NONE, error);
    if (!svc) return PkKeyringResult::kUnreachable;
    g_object_unref(svc);
    return PkKeyringResult::kOk;
}

PkKeyringResult pk_keyring_read(const char* name, SecureText& key, std::string* error) {
    // key is cleared first so it is empty on every return other than kOk.
    key.clear();
    if (!name) return PkKeyringResult::kNone;
    PkKeyringResult r;
    SecretCollection* col = LoginCollection(&r, error);
    if (!col) return r;
    bool ok = false;
    GList* items = Search(col, name, true, &ok, error);
    // The result stays kNone until an item with a non-empty secret is found, and the loop then
    // stops, so of several items only the first usable one is read. A failed search starts as
    // kFailed and skips the loop.
    r = ok ? PkKeyringResult::kNone : PkKeyringResult::kFailed;
    for (GList* l = items; l && r == PkKeyringResult::kNone; l = l->next) {
        SecretValue* v = secret_item_get_secret(SECRET_ITEM(l->data));
        if (!v) continue;
        gsize len = 0;
        const gchar* text = secret_value_get(v, &len);
        if (text && len > 0) {
            key.append(text, len);
            r = PkKeyringResult::kOk;
        }
        secret_value_unref(v);
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(col);
    // Only the none case gets this text; failures keep the text that was set where they happened.
    if (r == PkKeyringResult::kNone && error) *error = "no key in the \"login\" collection";
    return r;
}

PkKeyringResult pk_keyring_exists(const char* name, std::string* error) {
    if (!name) return PkKeyringResult::kNone;
    PkKeyringResult r;
    SecretCollection* col = LoginCollection(&r, error);
    if (!col) return r;
    bool ok = false;
    GList* items = Search(col, name, false, &ok, error);
    // Three outcomes: the search failed, at least one item exists, or none does.
    r = !ok ? PkKeyringResult::kFailed : items ? PkKeyringResult::kOk : PkKeyringResult::kNone;
    g_list_free_full(items, g_object_unref);
    g_object_unref(col);
    return r;
}

PkKeyringResult pk_keyring_store(const char* name, const char* key, size_t len, std::string* error, int* earlier) {
    if (earlier) *earlier = 0;
    // A missing name or an empty key is refused before the keyring is touched.
    if (!name || !key || len == 0) return PkKeyringResult::kFailed;
    PkKeyringResult r;
    SecretCollection* col = LoginCollection(&r, error);
    if (!col) return r;
    bool ok = false;
    // earlier reports how many items of this name existed before the store, for example 1 when a
    // key was already kept; a search that returns nothing counts 0.
    GList* before = Search(col, name, false, &ok, error);
    if (earlier) *earlier = int(g_list_length(before));
    g_list_free_full(before, g_object_unref);
    GError* err = nullptr;
    GHashTable* attrs = Attributes(name);
    SecretValue* value = secret_value_new(key, gssize(len), "text/plain");
    // SECRET_ITEM_CREATE_REPLACE lets libsecret replace an item with the same attributes; the
    // search below still removes any others of that name.
    SecretItem* item = secret_item_create_sync(col, Schema(true), attrs, "Kyvel Service", value,
                                               SECRET_ITEM_CREATE_REPLACE, nullptr, &err);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!item) {
        SetError(error, "the keyring item could not be created", err);
        g_object_unref(col);
        return PkKeyringResult::kFailed;
    }
    // The new item's object path identifies it in the second search. The string belongs to item,
    // which is therefore released only after the loop.
    const char* keep = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    GList* items = Search(col, name, false, &ok, error);
    r = ok ? PkKeyringResult::kOk : PkKeyringResult::kFailed;
    for (GList* l = items; l; l = l->next) {
        SecretItem* other = SECRET_ITEM(l->data);
        if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(other)), keep) == 0) continue;
        // A failed deletion sets the error and the result, but the loop still tries the rest; err
        // is reset because SetError has freed it.
        if (!secret_item_delete_sync(other, nullptr, &err)) {
            SetError(error, "an older keyring item could not be removed", err);
            err = nullptr;
            r = PkKeyringResult::kFailed;
        }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(item);
    g_object_unref(col);
    return r;
}

PkKeyringResult pk_keyring_delete(const char* name, int* count, std::string* error) {
    if (count) *count = 0;
    if (!name) return PkKeyringResult::kNone;
    PkKeyringResult r;
    SecretCollection* col = LoginCollection(&r, error);
    // Without a usable "login" there is nothing of ours to delete.
    if (!col) return r == PkKeyringResult::kUnreachable ? r : PkKeyringResult::kNone;
    bool ok = false;
    GList* items = Search(col, name, false, &ok, error);
    r = !ok ? PkKeyringResult::kFailed : items ? PkKeyringResult::kOk : PkKeyringResult::kNone;
    // Unlike a store, deletion stops at the first failure; count then says how many items went
    // before it, for example 2 when the third of three fails.
    for (GList* l = items; l && r == PkKeyringResult::kOk; l = l->next) {
        GError* err = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &err)) {
            SetError(error, "Unable to delete gnome key ring item", err);
            r = PkKeyringResult::kFailed;
        } else if (count) {
            (*count)++;
        }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(col);
    return r;
}
