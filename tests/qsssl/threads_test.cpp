// Sessions used on several threads at once (each its own), as the channel
// worker and the HTTPS client do: the layer's process-wide parts are safe.
// LABELS: tsan
// TIMEOUT: 120
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "tests/pki/TestPeers.h"
#include "xplatform/qsssl/QSSSL.h"

using namespace testpeers;

TEST(TlsThreads, ConnectionsOnSeveralThreads) {
    ASSERT_TRUE(Pki::Get().ok());
    ScriptedPeer peer;
    // The peer sends "ping" and closes. repeat_last gives every later connection that same script,
    // so all nine connections (three workers, three rounds) expect the same bytes.
    ASSERT_TRUE(peer.Start(R"({"connections": [[["send", "ping"], ["close"]]], "repeat_last": true})"));
    std::string ca = Pki::Get().ca();
    std::atomic<int> good{0};
    auto worker = [&] {
        for (int round = 0; round < 3; round++) {
            QSSSLSession sess(ca.c_str());
            // Each round makes, initialises and frees its own session on this thread, so no
            // session is shared. A failed init ends the worker and leaves good short of 9.
            if (QSSSL_init(&sess, false) != 0) return;
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in sin = Loopback(peer.port());
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) == 0) {
                // Non-blocking mode is set only after the blocking connect, so QSSSL_recv may
                // answer 11. The loop then polls up to 200 ms for input and reads again.
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                QSSSL* ssl = nullptr;
                if (QSSSL_create(&ssl, &sess, fd) == 0 && QSSSL_connect(ssl, "localhost") == 0) {
                    std::string got;
                    int r = 0;
                    long end = NowMs() + 10000;
                    while (r != 104 && NowMs() < end) {
                        char buf[16];
                        unsigned n = 0;
                        r = QSSSL_recv(ssl, buf, sizeof(buf), &n);
                        got.append(buf, n);
                        if (r == 11) {
                            struct pollfd p = {fd, POLLIN, 0};
                            poll(&p, 1, 200);
                        } else if (r != 0 && r != 104) {
                            break;
                        }
                    }
                    // A round counts only with the whole "ping" and the answer 104 that ends the
                    // loop. A ten-second deadline or any other nonzero answer leaves it uncounted.
                    if (got == "ping" && r == 104) good++;
                }
                if (ssl) QSSSL_shutdown(ssl);
            }
            close(fd);
            QSSSL_free(&sess);
        }
    };
    std::thread a(worker), b(worker), c(worker);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(9, good.load());
}
