// A root-only record of the routes a live tunnel has changed, so that the
// next start of the service can undo them after the process was killed.
#pragma once

#include "xplatform/qszrsvc/RouteMonitorBase.h"

// Records the routes rm added (to delete), demoted (to restore) and left in
// place (to tell them from routes added later) in path, replacing it
// atomically (mode 0600). False when it could not be written.
bool RouteJournalWrite(const char* path, const RouteMonitorBase& rm);
void RouteJournalRemove(const char* path);
// Undoes and removes every record ("routes-*") in dir, those of the
// version before too; an entry of a kind it does not know is left alone.
// Answers how many records were undone, -1 when dir cannot be read.
int RouteJournalRecover(const char* dir);
