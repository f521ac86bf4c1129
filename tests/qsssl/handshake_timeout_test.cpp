// A server that accepts the TCP connection and never answers the handshake:
// QSSSL_connect gives up with 110 after its 60 seconds, not later.
// TIMEOUT: 150
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/pki/TestPeers.h"
#include "xplatform/qsssl/QSSSL.h"

using namespace testpeers;

TEST(HandshakeTimeout, SilentServerEndsWith110AfterSixtySeconds) {
    ASSERT_TRUE(Pki::Get().ok());
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["raw"], ["sleep", 100]]]})"));
    std::string ca = Pki::Get().ca();
    QSSSLSession sess(ca.c_str());
    ASSERT_EQ(0, QSSSL_init(&sess, false));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = Loopback(peer.port());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    QSSSL* ssl = nullptr;
    ASSERT_EQ(0, QSSSL_create(&ssl, &sess, fd));
    long start = NowMs();
    EXPECT_EQ(110, QSSSL_connect(ssl, "localhost"));
    long took = NowMs() - start;
    // Whole seconds from time(): at least 59 s. The silent peer closes at
    // 100 s; the upper bound tells the limit from that (and from a longer
    // limit) with room for a busy machine, which may wake the wait late.
    EXPECT_GE(took, 59000);
    EXPECT_LT(took, 80000);
    QSSSL_shutdown_close(ssl);
    QSSSL_free(&sess);
}
