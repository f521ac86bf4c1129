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
// At exit: the changes not yet made (and those that failed unanswered) are
// made as one change of the store, within one wait for its lock from now,
// the window still drawn meanwhile; when some could not be kept, the main
// page says which, and the program goes once the window is closed again.
void storeSavesFinish();
