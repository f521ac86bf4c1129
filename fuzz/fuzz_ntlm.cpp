// LIBS: qshttp qsxp
// The proxy's NTLM challenge, as the value of its Proxy-Authenticate header.
// The first byte picks the form: the rest base64-encoded behind "NTLM "
// (the challenge message itself), or the rest as the header value.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "xplatform/qshttp/QSProxyAuth.h"
#include "xplatform/qsxp/QSUtilBase64.h"
#include "xplatform/qsxp/QSUtilMemPool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    QSUtilMemPool pool;
    std::string value;
    if (mode & 1) {
        value.assign(reinterpret_cast<const char*>(data), size);
        value = value.c_str();  // a header value ends at a NUL
    } else {
        char* b64 = QSUtilEncode64(&pool, data, int(size));
        if (!b64) return 0;
        value = std::string("NTLM ") + b64;
    }
    const char* domain = (mode & 2) ? "OTHER" : nullptr;
    char* answer = create_ntlm_credentials(value.c_str(), "user", "password", domain, &pool);
    if (answer) {
        if (strncmp(answer, "NTLM ", 5) != 0) __builtin_trap();
        if (strpbrk(answer, "\r\n")) __builtin_trap();
        // The answer decodes as an authenticate message.
        int n = 0;
        unsigned char* msg = QSUtilDecode64(&pool, answer + 5, int(strlen(answer + 5)), &n);
        if (!msg || n < 12 || memcmp(msg, "NTLMSSP\0\3\0\0\0", 12) != 0) __builtin_trap();
    }
    return 0;
}
