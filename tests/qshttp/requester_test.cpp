// HTTP requester over real TLS connections to the scripted peer.
// TIMEOUT: 120
#include <errno.h>

#include "tests/qshttp/HttpTestUtil.h"

using namespace testpeers;

namespace {

// Adds nothing to HttpTest; each test below starts its own ScriptedPeer with a script of
// connections.
class RequesterTest : public HttpTest {};

// The first exchange checks how request headers and cookies are put together and how repeated
// response headers are read. The second, on the same connection, checks that a bare requester
// sends only what was set on it.
TEST_F(RequesterTest, RequestTextHeadersCookiesAndBody) {
    // Three Set-Cookie lines in different letter case are interleaved with another header, so
    // lookups must match names in any case and keep the order they arrived in.
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSet-Cookie: a=1; path=/\r\nX-Other: x\r\n"
                       "set-cookie: b=2\r\nSet-Cookie: c=3\r\n\r\nhello";
    ScriptedPeer peer;
    // A single scripted connection: two requests answered in turn, then the peer waits for the
    // client to close.
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["send", )" + Js(resp) +
                           R"(], ["recv_request"], ["send", )" +
                           Js("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n") +
                           R"(], ["wait_close", 10]]]})"));
    auto conn = Connection(peer.port());
    auto req = Get("/x");
    // The user agent is given as a whole header line, and it is sent exactly as given, right after
    // the request line.
    req->set_useragent("User-Agent: Mozilla/4.0");
    EXPECT_EQ(0, req->add_request_header("Accept", "*/*"));
    EXPECT_EQ(0, req->add_request_header("X-Gone", "1"));
    EXPECT_EQ(0, req->add_request_header("accept", "text/html"));  // same name in another case: replaced
    // Deletion matches the name in any case too, so X-Gone is absent from the sent head.
    req->delete_request_header("x-gone");
    EXPECT_EQ(0, req->add_request_cookie("c1", "v1"));
    EXPECT_EQ(0, req->add_request_cookie("c2", "v2"));
    std::string body;
    ASSERT_EQ(QSHTTP_COMPLETE, Fetch(conn.get(), req.get(), &body));
    EXPECT_EQ(200, req->get_response_code());
    EXPECT_TRUE(req->is_response_http11());
    EXPECT_EQ("hello", body);
    EXPECT_STREQ("x", req->get_response_header_value("x-other"));
    const char* cookies[5] = {};
    // The result is the number of values stored, capped by the array size passed in; with a cap of
    // 2 below, only two are returned.
    ASSERT_EQ(3, req->get_all_response_header_values("Set-Cookie", cookies, 5));
    EXPECT_STREQ("a=1; path=/", cookies[0]);
    EXPECT_STREQ("b=2", cookies[1]);
    EXPECT_STREQ("c=3", cookies[2]);
    EXPECT_EQ(2, req->get_all_response_header_values("Set-Cookie", cookies, 2));
    EXPECT_EQ(nullptr, req->get_response_header_value("Absent"));

    // The second request: no user agent, no cookies, version 1.0 by default, a body text.
    QSHTTPRequester post(nullptr);
    post.set_method("POST");
    post.set_uri("/form");
    post.add_request_header("Content-Length", "7");
    // The body text follows the head at once. Content-Length is set by hand here, and the expected
    // head below has no Host line.
    ASSERT_EQ(QSHTTP_COMPLETE, post.timed_request(conn.get(), "a=b&c=d", 10));
    ASSERT_EQ(QSHTTP_COMPLETE, post.get_response_headers(conn.get(), 10));
    EXPECT_EQ(204, post.get_response_code());

    // Requests() holds the raw text of each request the peer received, so the exact bytes and the
    // order of header lines are compared.
    std::vector<std::string> reqs = peer.Requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("GET /x HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: localhost\r\nAccept: text/html\r\n"
              "Cookie: c1=v1; c2=v2\r\n\r\n",
              reqs[0]);
    EXPECT_EQ("POST /form HTTP/1.0\r\nContent-Length: 7\r\n\r\na=b&c=d", reqs[1]);
    // Both exchanges ran over one connection, because the first response was HTTP/1.1 with no
    // close.
    EXPECT_EQ(1, peer.Connections());
}

// One response head and whether the connection should survive it.
struct KeepAliveCase {
    const char* head;
    bool keepAlive;
};

TEST_F(RequesterTest, KeepAliveFollowsVersionAndConnectionHeader) {
    const KeepAliveCase cases[] = {
        {"HTTP/1.0 200 OK", false},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive", false},
        {"HTTP/1.1 200 OK\r\nConnection: CLOSE", false},
        {"HTTP/1.1 200 OK\r\nConnection: close", false},
        {"HTTP/1.1 200 OK", true},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive", true},
    };
    std::string script = R"({"connections": [)";
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        if (i) script += ",";
        // One scripted connection per row, in the same order as the loop below connects.
        script += R"([["recv_request"], ["send", )" + Js(Response(cases[i].head, "")) + R"(], ["wait_close", 10]])";
    }
    script += "]}";
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(script));
    for (const KeepAliveCase& c : cases) {
        SCOPED_TRACE(c.head);
        auto conn = Connection(peer.port());
        auto req = Get();
        ASSERT_EQ(QSHTTP_COMPLETE, Fetch(conn.get(), req.get(), nullptr));
        EXPECT_EQ(c.keepAlive, conn->m_keep_alive);
        EXPECT_EQ(c.keepAlive, conn->is_connected());
    }
}

struct StatusCase {
    const char* line;
    int code;
    bool http11;
};

// A status code that is not digits, is too long, or is missing yields 0 rather than an error, and
// the body is still read. is_response_http11 follows only the version prefix, so "garbage" reports
// false.
TEST_F(RequesterTest, StatusLines) {
    const StatusCase cases[] = {
        {"HTTP/1.1 200 OK", 200, true},
        {"HTTP/1.1 200", 200, true},  // no reason phrase
        {"HTTP/1.1 404 Not Found", 404, true},
        {"HTTP/1.0 302 Found", 302, false},
        {"HTTP/1.1 abc OK", 0, true},
        {"HTTP/1.1 1234567890 Long", 0, true},
        {"HTTP/1.1", 0, true},
        {"garbage", 0, false},
    };
    std::string script = R"({"connections": [)";
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        if (i) script += ",";
        // The peer closes after each response, so every row ends its own connection.
        script += R"([["recv_request"], ["send", )" + Js(Response(cases[i].line, "b")) + R"(], ["close"]])";
    }
    script += "]}";
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(script));
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.line);
        auto conn = Connection(peer.port());
        auto req = Get();
        std::string body;
        ASSERT_EQ(QSHTTP_COMPLETE, Fetch(conn.get(), req.get(), &body));
        EXPECT_EQ(c.code, req->get_response_code());
        EXPECT_EQ(c.http11, req->is_response_http11());
        EXPECT_EQ("b", body);
    }
}

// The first response comes in four pieces, split inside a header name and between CR and LF. It
// has padded names and values and a line without a colon. The second response uses bare LF line
// ends throughout.
TEST_F(RequesterTest, HeaderBlocksSplitAcrossReceivesAndBareLineFeeds) {
    std::string parts = "[" + Js("HTTP/1.1 200 OK\r\nContent-Le") + "," + Js("ngth: 3\r\n  X-Name \t:  some value \t\r") +
                        "," + Js("\nNoColonHere\r\n\r") + "," + Js("\nabc") + "]";
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["send_parts", )" + parts +
                           R"(, 0.3], ["wait_close", 10]], [["recv_request"], ["send", )" +
                           Js("HTTP/1.0 200 OK\nContent-Length: 4\nX-A: 1\n\nbody") + R"(], ["close"]]]})"));
    auto conn = Connection(peer.port());
    auto req = Get();
    std::string body;
    ASSERT_EQ(QSHTTP_COMPLETE, Fetch(conn.get(), req.get(), &body));
    EXPECT_EQ("abc", body);
    // Spaces and tabs around both the name and the value are trimmed before the header is stored.
    EXPECT_STREQ("some value", req->get_response_header_value("X-Name"));
    // A line with no colon is kept as a header with an empty value, not dropped.
    EXPECT_STREQ("", req->get_response_header_value("NoColonHere"));

    auto conn2 = Connection(peer.port());
    auto req2 = Get();
    ASSERT_EQ(QSHTTP_COMPLETE, Fetch(conn2.get(), req2.get(), &body));
    EXPECT_EQ(200, req2->get_response_code());
    EXPECT_STREQ("1", req2->get_response_header_value("X-A"));
    EXPECT_EQ("body", body);
}

// Three responses, the last with an empty body, travel over one connection.
TEST_F(RequesterTest, SeveralResponsesOnOneConnection) {
    std::string script = R"({"connections": [[)";
    const char* bodies[] = {"one", "second", ""};
    for (const char* b : bodies) script += R"(["recv_request"], ["send", )" + Js(Response("HTTP/1.1 200 OK", b)) + "],";
    script += R"(["wait_close", 10]]]})";
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(script));
    auto conn = Connection(peer.port());
    for (const char* b : bodies) {
        auto req = Get();
        std::string body;
        ASSERT_EQ(QSHTTP_COMPLETE, Fetch(conn.get(), req.get(), &body));
        EXPECT_EQ(b, body);
        // Nothing is left buffered after each response, so no bytes of the next one were read in
        // with it.
        EXPECT_EQ(0, req->get_buffered_resp_len());
    }
    EXPECT_EQ(1, peer.Connections());
    EXPECT_EQ(3u, peer.Requests().size());
}

// With no Content-Length the body runs until the peer closes. A clean close and an unclean one
// both end it as complete. The bytes follow the pattern i % 256, which is checked at every 997th
// position.
TEST_F(RequesterTest, BodyUntilClose) {
    const int kSize = 300000;
    std::string head = Js("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["send", )" + head + R"(], ["send_body", )" +
                           std::to_string(kSize) + R"(], ["close"]], [["recv_request"], ["send", )" + head +
                           R"(], ["send_body", 1000], ["close_unclean"]]]})"));
    for (int size : {kSize, 1000}) {
        SCOPED_TRACE(size);
        auto conn = Connection(peer.port());
        auto req = Get("/", "1.0");
        std::string body;
        ASSERT_EQ(QSHTTP_COMPLETE, Fetch(conn.get(), req.get(), &body));
        ASSERT_EQ(size_t(size), body.size());
        for (size_t i = 0; i < body.size(); i += 997) ASSERT_EQ(char(i % 256), body[i]);
        // A body read until close leaves the connection marked as not kept alive.
        EXPECT_FALSE(conn->m_keep_alive);
    }
}

// A caller's limit on a body collected into a string holds as it is read:
// an announced length over it is refused before the body is read, a body
// without a length once it passes the limit. The rest is never read, so
// the connection serves no further request.
TEST_F(RequesterTest, BodyOverTheCallersLimitRefusedWhileRead) {
    // A 64 KiB limit and a 32 MiB body, far beyond it.
    const int kLimit = 64 * 1024, kBig = 32 << 20;
    struct Case {
        const char* name;
        std::string head;
        int size;
        int result;
    } cases[] = {
        {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n", kBig,
         QSHTTP_ERROR},
        {"no length, more than the limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kBig, QSHTTP_ERROR},
        {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit) + "\r\n\r\n", kLimit,
         QSHTTP_COMPLETE},
        {"no length, the limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kLimit, QSHTTP_COMPLETE},
    };
    std::string script = R"({"connections": [)";
    for (const Case& c : cases)
        script += std::string(&c == cases ? "" : ",") + R"([["recv_request"], ["send", )" + Js(c.head) +
                  R"(], ["send_body", )" + std::to_string(c.size) + R"(], ["close"]])";
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(script + "]}"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared so that the "bytes refused" search below sees only this case's
        // messages.
        testpeers::LogCapture::Get().Clear();
        auto conn = Connection(peer.port());
        auto req = Get();
        ASSERT_EQ(QSHTTP_COMPLETE, req->timed_request(conn.get(), nullptr, 10));
        ASSERT_EQ(QSHTTP_COMPLETE, req->get_response_headers(conn.get(), 10));
        QSStr body;
        // The last argument is the caller's limit. A body of exactly that size is still accepted,
        // as the two cases at the limit show.
        ASSERT_EQ(c.result, req->get_response_body(conn.get(), &body, 30, kLimit));
        if (c.result == QSHTTP_COMPLETE) {
            EXPECT_EQ(kLimit, body.length());
            continue;
        }
        // A refusal is reported as a system error carrying EFBIG.
        int sys = 0;
        EXPECT_EQ(QSHTTP_REQ_ERR_SYSTEM, req->get_error(&sys));
        EXPECT_EQ(EFBIG, sys);
        EXPECT_LE(body.length(), kLimit);
        // Read no further than one block past the limit, or (with a length)
        // than what came with the headers.
        EXPECT_LE(req->m_bytes_read, (c.head.find("Length") != std::string::npos ? 0 : kLimit) +
                                         QSHTTPRequester::kRecvBlock);
        EXPECT_FALSE(conn->is_connected());
        EXPECT_NE(std::string::npos, testpeers::LogCapture::Get().Text().find("bytes refused"));
    }
}

// A body that stops short of its Content-Length is never reported complete.
TEST_F(RequesterTest, BodyCutShort) {
    // The head announces 10 bytes, but only four arrive with it.
    std::string head = Js("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
    ScriptedPeer peer;
    // The first three connections end the short body by a reset, an unclean close and a clean
    // close. The fourth holds the remaining six bytes until the test releases the file named
    // "rest".
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["send", )" + head +
                           R"(], ["sleep", 0.3], ["reset"]], [["recv_request"], ["send", )" + head +
                           R"(], ["sleep", 0.3], ["close_unclean"]], [["recv_request"], ["send", )" + head +
                           R"(], ["sleep", 0.3], ["close"]], [["recv_request"], ["send", )" + head +
                           R"(], ["wait_file", )" + Js(peer.GoFile("rest")) +
                           R"(, 60], ["send", "efghij"], ["wait_close", 10]]]})"));
    // Each way the connection can end early gives an error of kind connection with a nonzero
    // system code, never a complete body.
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        auto conn = Connection(peer.port());
        auto req = Get();
        std::string body;
        EXPECT_EQ(QSHTTP_ERROR, Fetch(conn.get(), req.get(), &body));
        int sys = 0;
        EXPECT_EQ(QSHTTP_REQ_ERR_CONNECTION, req->get_error(&sys));
        EXPECT_NE(0, sys);
    }
    // Time-out: what arrived is handed out, the body is not complete, and it
    // completes once the rest comes.
    auto conn = Connection(peer.port());
    auto req = Get();
    ASSERT_EQ(QSHTTP_COMPLETE, req->timed_request(conn.get(), nullptr, 10));
    ASSERT_EQ(QSHTTP_COMPLETE, req->get_response_headers(conn.get(), 10));
    char buf[64];
    int count = -1;
    // The rest is held until this wait is over, so only its limit can end it.
    EXPECT_EQ(QSHTTP_IN_PROGRESS, req->get_response_body(conn.get(), buf, sizeof(buf), &count, 1));
    // The four bytes received are handed out even though the call ends in progress.
    EXPECT_EQ("abcd", std::string(buf, size_t(count)));
    int sys = 0;
    // The time-out is recorded as a connection error, yet the same requester goes on to read the
    // rest.
    EXPECT_EQ(QSHTTP_REQ_ERR_CONNECTION, req->get_error(&sys));
    EXPECT_EQ(110, sys);
    // Releasing the wait makes the peer send the remaining six bytes, which reach the announced
    // length of 10.
    peer.Go("rest");
    EXPECT_EQ(QSHTTP_COMPLETE, req->get_response_body(conn.get(), buf, sizeof(buf), &count, 10));
    EXPECT_EQ("efghij", std::string(buf, size_t(count)));
}

// A peer that drips one byte at a time cannot stretch a phase past its limit.
TEST_F(RequesterTest, DrippingPeerHitsTheOverallLimit) {
    // The first connection drips a long head. The second sends its head at once and then drips a
    // 100-byte body.
    std::string longHead = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
    std::string head = Js("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["drip", )" + Js(longHead) +
                           R"(, 0.1]], [["recv_request"], ["send", )" + head + R"(], ["drip", )" +
                           Js(std::string(100, 'd')) + R"(, 0.1]]]})"));
    {
        auto conn = Connection(peer.port());
        auto req = Get();
        ASSERT_EQ(QSHTTP_COMPLETE, req->timed_request(conn.get(), nullptr, 10));
        long start = NowMs();
        // With a 2-second limit the header phase ends in progress, and the bytes received so far
        // stay buffered.
        EXPECT_EQ(QSHTTP_IN_PROGRESS, req->get_response_headers(conn.get(), 2));
        long took = NowMs() - start;
        // The lower bound shows the call kept reading until its limit, rather than returning when
        // the first bytes arrived.
        EXPECT_GE(took, 1000);
        // The whole head would take the peer 22 s; no tighter bound, as a busy
        // machine may run this late.
        EXPECT_LT(took, 15000);
        EXPECT_GT(req->get_buffered_resp_len(), 0);
    }
    auto conn = Connection(peer.port());
    auto req = Get();
    ASSERT_EQ(QSHTTP_COMPLETE, req->timed_request(conn.get(), nullptr, 10));
    ASSERT_EQ(QSHTTP_COMPLETE, req->get_response_headers(conn.get(), 10));
    QSStr body;
    // The same 2-second limit applies to the body phase.
    EXPECT_EQ(QSHTTP_IN_PROGRESS, req->get_response_body(conn.get(), &body, 2));
    // Part of the body, not all: the limit ended the read, not the peer (its
    // drip takes 10 s).
    EXPECT_GT(body.length(), 0);
    EXPECT_LT(body.length(), 100);
}

// A 20000-byte body is read through a 3000-byte buffer, which takes at least 20000 / 3000 = 6
// calls. The loop stops on completion or after 100 calls, so a read that never ends fails instead
// of hanging.
TEST_F(RequesterTest, BodyIntoCallerBuffers) {
    const int kSize = 20000;
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["send", )" +
                           Js("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n") +
                           R"(], ["send_body", )" + std::to_string(kSize) + R"(], ["wait_close", 10]]]})"));
    auto conn = Connection(peer.port());
    auto req = Get();
    ASSERT_EQ(QSHTTP_COMPLETE, req->timed_request(conn.get(), nullptr, 10));
    ASSERT_EQ(QSHTTP_COMPLETE, req->get_response_headers(conn.get(), 10));
    // Once the headers are parsed, m_content_size holds the announced Content-Length.
    EXPECT_EQ(kSize, req->m_content_size);
    std::string body;
    int r, calls = 0;
    do {
        char buf[3000];
        int count = 0;
        // Each call fills at most the buffer and returns in progress until the announced length is
        // reached.
        r = req->get_response_body(conn.get(), buf, sizeof(buf), &count, 10);
        ASSERT_NE(QSHTTP_ERROR, r);
        ASSERT_LE(count, int(sizeof(buf)));
        body.append(buf, size_t(count));
        calls++;
    } while (r == QSHTTP_IN_PROGRESS && calls < 100);
    EXPECT_EQ(QSHTTP_COMPLETE, r);
    ASSERT_EQ(size_t(kSize), body.size());
    for (size_t i = 0; i < body.size(); i++) ASSERT_EQ(char(i % 256), body[i]);
    EXPECT_GE(calls, kSize / 3000);
}

// Without waiting the response comes in pieces; timed_response drives it to the end.
TEST_F(RequesterTest, NonBlockingResponseAndUploadPieces) {
    ScriptedPeer peer;
    // The peer waits before answering, so the first get_response below finds no complete response
    // and returns in progress.
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["sleep", 0.5], ["send_parts", [)" +
                           Js("HTTP/1.1 201 Created\r\nContent-Length: 6\r\n\r\nab") + "," + Js("cdef") +
                           R"(], 0.5], ["wait_close", 10]]]})"));
    auto conn = Connection(peer.port());
    QSHTTPRequester req(nullptr);
    req.set_method("PUT");
    req.set_uri("/up");
    req.add_request_header("Content-Length", "10");
    // The head and five body bytes go out here, while Content-Length announces ten.
    ASSERT_EQ(QSHTTP_COMPLETE, req.timed_request(conn.get(), "head-", 10));
    unsigned sent = 0;
    // continue_request returns 0 and reports in sent how many of the five further bytes went out.
    EXPECT_EQ(0, req.continue_request(conn.get(), "tail!", 5, &sent));
    EXPECT_EQ(5u, sent);
    QSStr out;
    EXPECT_EQ(QSHTTP_IN_PROGRESS, req.get_response(conn.get(), &out));
    // While the response is unfinished the requester reports that it wants reads.
    EXPECT_TRUE(req.wants_reads());
    EXPECT_EQ(QSHTTP_COMPLETE, req.timed_response(conn.get(), &out, 10));
    EXPECT_EQ(201, req.get_response_code());
    EXPECT_STREQ("abcdef", out.c_str());
    std::vector<std::string> reqs = peer.Requests();
    ASSERT_EQ(1u, reqs.size());
    // Both pieces arrive as one body after an HTTP/1.0 head, since no version was set.
    EXPECT_EQ("PUT /up HTTP/1.0\r\nContent-Length: 10\r\n\r\nhead-tail!", reqs[0]);
}

// CR or LF in anything that goes into the request head is refused before
// anything is sent (or even connected).
TEST_F(RequesterTest, LineBreaksInRequestPartsAreRefused) {
    ScriptedPeer peer;
    // The peer only waits for a close on each connection, so any request that reached it would
    // show up in its accepted list.
    ASSERT_TRUE(peer.Start(R"({"connections": [[["wait_close", 10]]], "repeat_last": true})"));
    auto conn = Connection(peer.port());
    struct Case {
        const char* what;
        void (*apply)(QSHTTPRequester&);
    } cases[] = {
        {"uri", [](QSHTTPRequester& r) { r.set_uri("/a\r\nX-Injected: 1"); }},
        {"method", [](QSHTTPRequester& r) { r.set_method("GET\n"); }},
        {"version", [](QSHTTPRequester& r) { r.set_version("1.1\r"); }},
        {"host", [](QSHTTPRequester& r) { r.set_host("Host: a\r\nB: c"); }},
        {"user agent", [](QSHTTPRequester& r) { r.set_useragent("User-Agent: x\n"); }},
        {"header value", [](QSHTTPRequester& r) { r.add_request_header("X-A", "v\r\nInjected: 1"); }},
        {"header name", [](QSHTTPRequester& r) { r.add_request_header("X\r\nY", "v"); }},
        {"cookie value", [](QSHTTPRequester& r) { r.add_request_cookie("c", "v\nx"); }},
        {"cookie name", [](QSHTTPRequester& r) { r.add_request_cookie("c\r", "v"); }},
    };
    // Each case sets one part containing CR or LF on a fresh request. timed_request then refuses
    // it with a system error carrying EINVAL.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto req = Get();
        c.apply(*req);
        EXPECT_EQ(QSHTTP_ERROR, req->timed_request(conn.get(), nullptr, 5));
        int sys = 0;
        EXPECT_EQ(QSHTTP_REQ_ERR_SYSTEM, req->get_error(&sys));
        EXPECT_EQ(EINVAL, sys);
    }
    // A host name with a line break never gets a connection either.
    auto bad = Connection(peer.port(), "local\r\nhost");
    EXPECT_EQ(QSHTTP_ERROR, bad->timed_connect(5));
    int sys = 0;
    EXPECT_EQ(QSHTTP_ERR_SYSTEM, bad->get_error(&sys));
    EXPECT_EQ(EINVAL, sys);
    // A connection made now is the first the peer ever accepted: it is taken
    // after any the refused requests made, and recorded before its handshake ends.
    auto probe = Connection(peer.port());
    ASSERT_EQ(QSHTTP_COMPLETE, probe->timed_connect(30));
    // Only connection 0 was ever accepted, so neither the refused requests nor the bad host name
    // opened one.
    EXPECT_EQ(std::vector<int>{0}, peer.AcceptedConnections());
}

// Calls made out of order fail with a state error: reading headers or the body before sending,
// sending without a method and URI, sending twice, and reading headers twice.
TEST_F(RequesterTest, CallsInTheWrongState) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["send", )" +
                           Js(Response("HTTP/1.1 200 OK", "x")) + R"(], ["wait_close", 10]]]})"));
    auto conn = Connection(peer.port());
    QSHTTPRequester req(nullptr);
    int sys = -1;
    QSStr s;
    EXPECT_EQ(QSHTTP_ERROR, req.get_response_headers(conn.get(), 1));
    EXPECT_EQ(QSHTTP_REQ_ERR_STATE, req.get_error(&sys));
    EXPECT_EQ(QSHTTP_ERROR, req.get_response_body(conn.get(), &s, 1));
    EXPECT_EQ(QSHTTP_ERROR, req.get_response(conn.get(), &s));
    EXPECT_EQ(QSHTTP_ERROR, req.do_request(conn.get(), nullptr));  // no method or URI
    EXPECT_EQ(QSHTTP_REQ_ERR_STATE, req.get_error(&sys));
    // A state error sets the system code to 0.
    EXPECT_EQ(0, sys);
    req.set_method("GET");
    req.set_uri("/");
    ASSERT_EQ(QSHTTP_COMPLETE, req.timed_request(conn.get(), nullptr, 10));
    EXPECT_EQ(QSHTTP_ERROR, req.do_request(conn.get(), nullptr));  // already sent
    EXPECT_EQ(QSHTTP_REQ_ERR_STATE, req.get_error(&sys));
    ASSERT_EQ(QSHTTP_COMPLETE, req.get_response_headers(conn.get(), 10));
    EXPECT_EQ(QSHTTP_ERROR, req.get_response_headers(conn.get(), 1));
    EXPECT_EQ(QSHTTP_COMPLETE, req.get_response_body(conn.get(), &s, 10));
    EXPECT_STREQ("x", s.c_str());
    // Clearing the response state drops the code and the headers, so the requester reads as if no
    // response had come.
    req.clear_response_state();
    EXPECT_EQ(0, req.get_response_code());
    EXPECT_EQ(nullptr, req.get_response_header_value("Content-Length"));
}

// Sizes from the peer are checked before use.
TEST_F(RequesterTest, BadLengthsAndOversizedHeaders) {
    // None of these is a plain non-negative number that fits. Each is refused while the headers
    // are parsed, with EPROTO.
    const char* lengths[] = {"abc", "-5", "99999999999", "12 34", ""};
    std::string script = R"({"connections": [)";
    for (const char* l : lengths)
        script += R"([["recv_request"], ["send", )" +
                  Js(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + l + "\r\n\r\nxyz") + R"(], ["wait_close", 5]],)";
    // The last connection sends a status line and then 400000 bytes with no end to the headers.
    script += R"([["recv_request"], ["send", "HTTP/1.1 200 OK\r\n"], ["send_body", 400000], ["wait_close", 5]]]})";
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(script));
    for (const char* l : lengths) {
        SCOPED_TRACE(l);
        auto conn = Connection(peer.port());
        auto req = Get();
        ASSERT_EQ(QSHTTP_COMPLETE, req->timed_request(conn.get(), nullptr, 10));
        EXPECT_EQ(QSHTTP_ERROR, req->get_response_headers(conn.get(), 10));
        int sys = 0;
        EXPECT_EQ(QSHTTP_REQ_ERR_SYSTEM, req->get_error(&sys));
        EXPECT_EQ(EPROTO, sys);
    }
    auto conn = Connection(peer.port());
    auto req = Get();
    ASSERT_EQ(QSHTTP_COMPLETE, req->timed_request(conn.get(), nullptr, 10));
    EXPECT_EQ(QSHTTP_ERROR, req->get_response_headers(conn.get(), 10));
    int sys = 0;
    EXPECT_EQ(QSHTTP_REQ_ERR_SYSTEM, req->get_error(&sys));
    EXPECT_EQ(EMSGSIZE, sys);
    // Reading stops once the buffered head passes kMaxHeaderBytes, overshooting by at most one
    // receive block.
    EXPECT_LE(req->get_buffered_resp_len(), QSHTTPRequester::kMaxHeaderBytes + QSHTTPRequester::kRecvBlock);
}

// create_string replaces a string already held. A null source or a null destination makes it
// return 1. destroy_string leaves the pointer null.
TEST(RequesterHelpers, StringsAndHex) {
    char* s = nullptr;
    EXPECT_EQ(0, create_string(&s, "abc"));
    EXPECT_STREQ("abc", s);
    EXPECT_EQ(0, create_string(&s, "de"));
    EXPECT_STREQ("de", s);
    EXPECT_EQ(1, create_string(&s, nullptr));
    EXPECT_EQ(1, create_string(nullptr, "x"));
    destroy_string(&s);
    EXPECT_EQ(nullptr, s);
    struct {
        const char* text;
        int value;
    } hex[] = {{"", 0}, {"0", 0}, {"1f", 31}, {"FFFF", 65535}, {"12345", 0x1234}, {"7g", 7}, {":", 10}, {"ab;", 0xabb}};
    // Each row fixes the value axtoi returns for that text. An empty text gives 0, "7g" stops at
    // the 'g', and "12345" shows that at most four digits are read.
    for (auto& h : hex) EXPECT_EQ(h.value, axtoi(h.text)) << h.text;
}

}  // namespace
