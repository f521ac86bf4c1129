// The host-check role of the program: signs in with the given cookies up to
// the gateway's host check, prints the cookie text and the compliance status
// on two lines, and exits.
#pragma once

#include "kyvel_linux/Tnc/TncTypes.h"

extern eComplianceStatus g_compliance_status;
void update_compliance_status(int status);

// url: the sign-in URL; preAuth: the check before sign-in (else after);
// cookies: the cookie text, or "-" to read it from standard input.
// Answers the exit status (always 0).
int doHostCheck(const char* url, bool preAuth, const char* cookies);
