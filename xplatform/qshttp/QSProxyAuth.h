// Header values for "Proxy-Authorization": Basic, and NTLM version 1.
#pragma once

class QSUtilMemPool;

// The fixed NTLM negotiate message (type 1), as the header value.
static constexpr const char kNtlmNegotiateValue[] = "NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

// "Basic " and base64 of "user:password"; null when a text is missing or
// memory fails. The result lives as long as the pool.
char* create_basic_credentials(const char* user, const char* password, QSUtilMemPool* pool);

// "NTLM " and base64 of the authenticate message (type 3) that answers the
// proxy's challenge value ("NTLM <base64>"). domain may be null or empty: the
// challenge's target name is used then. Null when the challenge is unusable,
// a text is missing or too long, or memory fails.
char* create_ntlm_credentials(const char* proxyAuthenticateValue, const char* user, const char* password,
                              const char* domain, QSUtilMemPool* pool);
