// The names of the issuers whose client certificates a gateway accepts, as
// its certificate request lists them: WebKit gives the program only the
// host and port of such a request.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct IssuerProbeResult {
    std::vector<std::string> cas;  // DER names, in the request's order
    bool timedOut = false;         // the deadline passed before the request came
};

// A TLS 1.2 handshake of its own with host:port that reads the request's
// names (DER) and presents no certificate. The gateway's certificate must
// pass the chain and host-name checks (a peer we do not trust names
// nothing); no names when it does not or none were listed. Connect,
// handshake and reads together end by the deadline (the name lookup runs
// before it and is bounded by the resolver).
IssuerProbeResult probeAcceptedIssuersWithin(const char* host, unsigned port, std::chrono::milliseconds deadline);

// How long the program waits for a gateway's certificate request as a whole.
constexpr std::chrono::milliseconds kIssuerProbeDeadline{25000};

// The same with the program's deadline.
std::vector<std::string> probeAcceptedIssuers(const char* host, unsigned port);
