// The keyring item of a client certificate's private key: schema
// "org.gnome.keyring.PkStorage" (item type 256), label "Kyvel Service",
// attributes "owner" = "kyvelsvc" and "key-name" = the certificate's name, in
// the "login" collection; the secret is the key's PEM text.
#pragma once

#include <string>

#include "kyvel_linux/ConnStore/SecureText.h"

enum class PkKeyringResult { kOk, kNone, kUnreachable, kFailed };

// The secret service answers (kOk) or not (kUnreachable); nothing is unlocked.
PkKeyringResult pk_keyring_reachable(std::string* error = nullptr);
// The key of that name in "login" (kNone when there is none).
PkKeyringResult pk_keyring_read(const char* name, SecureText& key, std::string* error = nullptr);
// An item of that name exists in "login".
PkKeyringResult pk_keyring_exists(const char* name, std::string* error = nullptr);
// Creates the item (replacing one with the same attributes), then removes every
// other item of that name from "login"; a failed creation leaves the old key.
// *earlier receives how many items of that name there were before.
PkKeyringResult pk_keyring_store(const char* name, const char* key, size_t len, std::string* error = nullptr,
                                 int* earlier = nullptr);
// Removes every item of that name from "login"; *count receives how many.
// kNone also when there is no "login" collection or it stays locked.
PkKeyringResult pk_keyring_delete(const char* name, int* count, std::string* error = nullptr);
