// Every gateway client of the program is the plug-in client when this tree
// has it (host checks inside the sign-in); the bare one otherwise.
#pragma once

#include <memory>

#include "xplatform/qsclient/QSClient.h"

#if __has_include("kyvel_linux/kyvelsvc/ZR_QSClient.h")
#include "kyvel_linux/kyvelsvc/ZR_QSClient.h"
#define KYVELSVC_HAVE_PLUGIN_CLIENT 1
#endif

inline std::unique_ptr<QSClient> svcNewGatewayClient(const char* url, bool cmdLine) {
#ifdef KYVELSVC_HAVE_PLUGIN_CLIENT
    return std::unique_ptr<QSClient>(new ZR_QSClient(url, cmdLine, nullptr));
#else
    (void)cmdLine;
    return std::unique_ptr<QSClient>(new QSClient(url, 0u, false));
#endif
}

// The proxy of a client: the user as domain\user when a domain is given.
void svcSetClientProxy(QSClient& c, const char* host, unsigned long port, const char* user, const char* password,
                       const char* domain);
