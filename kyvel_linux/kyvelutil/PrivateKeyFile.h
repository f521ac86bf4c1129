// Reads a private key file for the keyring: PEM only, unencrypted, small, and
// matching the certificate of the same name when that file is in the folder.
#pragma once

#include <string>

#include "kyvel_linux/ConnStore/SecureText.h"

#define PRIVATE_KEY_MAX_SIZE (64 * 1024)

// The file's whole text in key; false with a reason (never the key's text) otherwise.
bool readprivateKeyFile(const char* path, const char* certName, SecureText& key, std::string* why);
