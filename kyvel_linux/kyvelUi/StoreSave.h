// The main page's saves of the connection store, run off the GTK thread so
// that a store lock held elsewhere never stops the window.
#pragma once

#include <webkit2/webkit2.h>

#include "kyvel_linux/kyvelUi/PageBridge.h"

// "SaveConnections" or "WriteConnectionsToStore": queued behind the saves
// before it; a failure is told to the sender's page.
void storeSaveFromPage(WebKitWebView* sender, const BridgeCommand& c);
// Waits for every queued save to end (at exit, so a last change is kept).
void storeSavesFinish();
