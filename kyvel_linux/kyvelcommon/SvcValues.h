// Checks of option and parameter values, shared by the programs and the
// desktop-proxy lookup.
#pragma once

bool svcValidHost(const char* s);      // host-name characters or a dotted IPv4 address
bool svcValidText(const char* s);      // no CR or LF
bool svcValidHttpsUrl(const char* s);  // https://, no blank, CR or LF
bool svcParsePort(const char* s, unsigned long* port);  // 1..65535, decimal only
bool svcParseDecimal(const char* s, long* v);
