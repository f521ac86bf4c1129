// The changes of the connection store the window makes (the main page's
// saves, the certificate chosen at sign-in), run off the GTK thread so that
// a store lock held elsewhere never stops the window.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "kyvel_linux/kyvelUi/PageBridge.h"

// "SaveConnections" or "WriteConnectionsToStore": queued behind the changes
// before it; a failure, or an oversize store set aside, is told to the
// sender's page. After "SaveConnections", saved or not, the main page shows
// the store's list again.
void storeSaveFromPage(WebKitWebView* sender, const BridgeCommand& c);
// The certificate chosen at sign-in, kept with its connection: queued as the
// page's saves are; the main page is told when it could not be kept, and
// shows the store's list again when it was.
void storeKeepPreferredCert(const std::string& connName, const std::string& certName);
// Fills the main page's connection table anew from the store, each row with
// the identity of its line, which the page's changes name it by. A store
// that cannot be read empties the table, and the page says what was found;
// `said`, when given, is told in the same alert.
void showStoreConnections(const std::string& said = std::string());
// At exit: drops the changes that have not started and waits for the one
// running, so a store lock held elsewhere keeps the program for one wait.
void storeSavesFinish();
