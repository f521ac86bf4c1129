// LIBS: qsclient qsxp
// URL texts as they come from the gateway (redirect locations, page links)
// or a configuration: split, copied, changed and joined again.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "xplatform/qsclient/QSUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 10000) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    QSUrl u(text.c_str());
    const char* parts[] = {u.getUrl(), u.getHost(), u.getPath(), u.getFile()};
    for (const char* p : parts) {
        if (!p) __builtin_trap();
        (void)strlen(p);
    }
    int scheme = u.getScheme();
    uint16_t port = u.getPort();
    (void)scheme;
    (void)u.empty();

    // A copy joins to the same text; a joined text splits into the same parts.
    QSUrl copy(u);
    if (strcmp(copy.getUrl(), u.getUrl()) != 0) __builtin_trap();
    QSUrl again(u.getUrl());
    if (strcmp(again.getHost(), u.getHost()) != 0 || again.getPort() != port) __builtin_trap();

    copy.setPath(u.getFile());
    copy.setHost(u.getPath());
    copy.setPort(uint16_t(port + 1));
    (void)strlen(copy.getUrl());
    copy = text.c_str();
    if (strcmp(copy.getUrl(), u.getUrl()) != 0) __builtin_trap();
    return 0;
}
