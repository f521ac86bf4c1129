// Every gateway client of the program is the plug-in client (host checks
// inside the sign-in).
#pragma once

#include <memory>

#include "xplatform/qsclient/QSClient.h"

#include "kyvel_linux/kyvelsvc/ZR_QSClient.h"

inline std::unique_ptr<QSClient> svcNewGatewayClient(const char* url, bool cmdLine) {
    return std::unique_ptr<QSClient>(new ZR_QSClient(url, cmdLine, nullptr));
}

// The proxy of a client: the user as domain\user when a domain is given.
void svcSetClientProxy(QSClient& c, const char* host, unsigned long port, const char* user, const char* password,
                       const char* domain);
