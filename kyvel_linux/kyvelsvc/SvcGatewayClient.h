// Every gateway client of the program is the plug-in client (host checks
// inside the sign-in).
#pragma once

#include <memory>

#include "xplatform/qsclient/QSClient.h"

#include "kyvel_linux/kyvelsvc/ZR_QSClient.h"

inline std::unique_ptr<QSClient> svcNewGatewayClient(const char* url, bool cmdLine) {
    return std::unique_ptr<QSClient>(new ZR_QSClient(url, cmdLine, nullptr));
}
