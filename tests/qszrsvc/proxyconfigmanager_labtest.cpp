// A proxy name that does not resolve: the gateway is then reached directly.
// Runs in the lab so that the name look-up stays inside its namespaces.
// TIMEOUT: 180
#include "tests/lab/Lab.h"

#include <stdio.h>
#include <string.h>

#include "xplatform/qszrsvc/ProxyConfigManager.h"

namespace {

TEST(ProxyConfigManagerLab, UnresolvableProxyMeansDirect) {
    lab::Lab l;
    LAB_UP_OR_SKIP(l);
    int rc = l.runInClient([] {
        // Nothing answers on the client's own loopback: the look-up fails at once.
        FILE* f = fopen("/etc/resolv.conf", "w");
        if (!f) return 3;
        fputs("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", f);
        fclose(f);
        for (bool fromConnect : {true, false}) {
            ProxyConfigManager m;
            if (fromConnect) {
                m.setOxaProxy("proxy.unresolvable.example:3128");
            } else {
                m.setExternalConfig("proxy.unresolvable.example:3128", true, nullptr);
            }
            m.determineOxaProxy("gw.example");
            EXPECT_EQ(nullptr, m.getOxaProxy());
            sockaddr_storage ss, zero;
            memset(&ss, 0x5A, sizeof(ss));
            memset(&zero, 0, sizeof(zero));
            EXPECT_TRUE(m.getOxaProxyAddr(reinterpret_cast<sockaddr*>(&ss), sizeof(ss)));
            EXPECT_EQ(0, memcmp(&ss, &zero, sizeof(ss)));
        }
        return 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace
