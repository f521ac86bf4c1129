// The names of the issuers whose client certificates a gateway accepts, as
// its certificate request lists them: WebKit gives the program only the
// host and port of such a request.
#pragma once

#include <string>
#include <vector>

// A TLS 1.2 handshake of its own with host:port that reads the request's
// names (DER) and presents no certificate. The gateway's certificate must
// pass the chain and host-name checks (a peer we do not trust names
// nothing); empty when it does not or no names were listed.
std::vector<std::string> probeAcceptedIssuers(const char* host, unsigned port);
