// Whose status file a command-line tunnel keeps, recorded in the root-only
// state folder, so that the start after a killed run can tell that user's
// status file that no tunnel is up.
#pragma once

#include <sys/types.h>

#include <string>

// The text a status file holds once no tunnel is up.
extern const char kStatusNoTunnel[];

// Records uid as the owner of the status file (replacing an older record).
bool svcRecordStatusOwner(const std::string& stateDir, uid_t uid);

// When a record is there: rewrites that user's status file (home from the
// password database, "%s/%s/%s" with logDir and name) with kStatusNoTunnel,
// in a child with exactly that user's ids and groups, never following a link
// and never creating the file; then drops the record. False when a record was
// there and the file could not be rewritten (a missing file counts as done).
bool svcRestoreRecordedStatus(const std::string& stateDir, const char* logDir, const char* name);
