// The main page's saves of the connection store, run off the GTK thread so
// that a store lock held elsewhere never stops the window.
#pragma once

#include <webkit2/webkit2.h>

#include "kyvel_linux/kyvelUi/PageBridge.h"

// "SaveConnections" or "WriteConnectionsToStore": queued behind the saves
// before it; a failure is told to the sender's page. After "SaveConnections",
// saved or not, the main page shows the store's list again.
void storeSaveFromPage(WebKitWebView* sender, const BridgeCommand& c);
// Fills the main page's connection table anew from the store, each row with
// the identity of its line, which the page's changes name it by.
void showStoreConnections();
// Waits for every queued save to end (at exit, so a last change is kept).
void storeSavesFinish();
