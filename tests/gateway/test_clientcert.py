"""Self-test of the gateway's client-certificate request: the CA names it
carries (tls.client_cas) and the subject it records."""
import os
import select
import socket
import ssl
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from OpenSSL import SSL  # noqa: E402

import gateway  # noqa: E402
import pki  # noqa: E402

TEST_CA = "CN=kyvel test CA,O=kyvel test"
OTHER_CA = "CN=kyvel untrusted CA,O=kyvel test"
PATHS = None


def setUpModule():
    global PATHS, _tmp
    _tmp = tempfile.TemporaryDirectory(prefix="kyvel-certtest-")
    PATHS = pki.make_pki(os.path.join(_tmp.name, "pki"))


def tearDownModule():
    _tmp.cleanup()


def _retry(sock, fn, *args):
    while True:
        try:
            return fn(*args)
        except SSL.WantReadError:
            if not select.select([sock], [], [], 30)[0]:
                raise TimeoutError("no answer")


def ca_names_seen(port, version):
    """The CA names of the gateway's certificate request, as an OpenSSL client sees them."""
    ctx = SSL.Context(SSL.TLS_CLIENT_METHOD)
    ctx.set_min_proto_version(version)
    ctx.set_max_proto_version(version)
    ctx.load_verify_locations(PATHS["ca"])
    ctx.set_verify(SSL.VERIFY_PEER, lambda *a: a[-1])
    ctx.use_certificate_file(PATHS["client"][0])
    ctx.use_privatekey_file(PATHS["client"][1])
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    conn = SSL.Connection(ctx, s)
    conn.set_tlsext_host_name(b"localhost")
    conn.set_connect_state()
    try:
        _retry(s, conn.do_handshake)
        _retry(s, conn.sendall, b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        head = _retry(s, conn.recv, 100)
        names = [",".join("%s=%s" % (k.decode(), v.decode()) for k, v in reversed(n.get_components()))
                 for n in conn.get_client_ca_list()]
        return names, head
    finally:
        s.close()


def https_get(port, cert=None, target="/"):
    """One request with Python's ssl as the client; the status line or the error."""
    ctx = ssl.create_default_context(cafile=PATHS["ca"])
    if cert:
        ctx.load_cert_chain(*PATHS[cert])
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            with ctx.wrap_socket(s, server_hostname="localhost") as t:
                t.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % target.encode())
                data = b""
                while True:
                    chunk = t.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                return data.split(b"\r\n", 1)[0].decode() if data else "closed"
    except (ssl.SSLError, OSError) as e:
        return "error: %s" % e


class ClientCertTest(unittest.TestCase):
    def start(self, **tls):
        gw = gateway.Gateway("basic", certdir=PATHS["dir"], overrides={"tls": tls})
        gw.start()
        self.addCleanup(gw.stop)
        return gw

    def records(self, gw, kind):
        return [r for r in gw.requests if r.get("kind") == kind]

    def test_ca_names(self):
        cases = {"test": [TEST_CA], "other": [OTHER_CA], "none": [], ("test", "other"): [TEST_CA, OTHER_CA]}
        for cas, want in cases.items():
            for version in (SSL.TLS1_2_VERSION, SSL.TLS1_3_VERSION):
                with self.subTest(cas=cas, version=version):
                    gw = self.start(client_cas=list(cas) if isinstance(cas, tuple) else cas,
                                    client_cert="optional")
                    names, head = ca_names_seen(gw.port, version)
                    self.assertEqual(names, want)
                    self.assertTrue(head.startswith(b"HTTP/1.1 302"), head)
        # Python's ssl sends none: the default path
        gw = self.start(client_cert="optional")
        self.assertEqual(ca_names_seen(gw.port, SSL.TLS1_2_VERSION)[0], [])

    def test_subject_recorded(self):
        for cas in (None, "test"):
            for cert, cn in (("client", "kyvel test user"), ("client2", "kyvel second user")):
                with self.subTest(cas=cas, cert=cert):
                    gw = self.start(client_cas=cas, client_cert="required")
                    self.assertEqual(https_get(gw.port, cert), "HTTP/1.1 302 Found")
                    conn = self.records(gw, "connection")[0]
                    self.assertEqual(conn["client_subject"], "CN=%s,O=kyvel test" % cn)
                    self.assertEqual(conn["client_issuer"], TEST_CA)
                    self.assertEqual(conn["client_cert"]["commonName"], cn)
                    self.assertEqual(conn["client_sha256"], pki.fingerprint(PATHS[cert][0]))
                    self.assertEqual(conn["sni"], "localhost")

    def test_refused_certificates(self):
        for cas in (None, "other"):
            for cert in ("client_untrusted", None):
                with self.subTest(cas=cas, cert=cert):
                    gw = self.start(client_cas=cas, client_cert="required")
                    self.assertFalse(https_get(gw.port, cert).startswith("HTTP/"))
                    err = gw.wait_for(lambda recs: [r for r in recs if r.get("kind") == "tls_error"], 60)
                    self.assertTrue(err)
                    self.assertEqual(self.records(gw, "request"), [])
                    if cas and cert:    # the OpenSSL path also names what was refused
                        self.assertEqual(err[0]["client_subject"], "CN=kyvel untrusted user,O=kyvel test")

    def test_optional_without_certificate(self):
        gw = self.start(client_cas="test", client_cert="optional")
        self.assertEqual(https_get(gw.port), "HTTP/1.1 302 Found")
        self.assertNotIn("client_subject", self.records(gw, "connection")[0])

    def test_certificate_realm_sign_in(self):
        gw = gateway.Gateway("realm_cert", certdir=PATHS["dir"],
                             overrides={"tls": {"client_cas": "test", "client_cert": "required"}})
        gw.start()
        self.addCleanup(gw.stop)
        self.assertEqual(https_get(gw.port, "client", "/quve-na/auth/url_default/login.cgi?realm=Certificates"),
                         "HTTP/1.1 302 Found")
        self.assertEqual(self.records(gw, "request")[0]["notes"]["cert_realm"], "Certificates")


class HoldTest(unittest.TestCase):
    """tls.hold: a held connection goes on once released; one whose peer
    gives up ends its hold as closed."""

    def test_release_and_peer_close(self):
        gw = gateway.Gateway("basic", certdir=PATHS["dir"], overrides={"tls": {"hold": {"conn": 1, "seconds": 3600}}})
        gw.start()
        self.addCleanup(gw.stop)
        kinds = lambda k: (lambda recs: [r for r in recs if r.get("kind") == k])
        # released by a live command: the handshake goes on
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=60)
        self.assertTrue(gw.wait_for(kinds("tls_hold"), 60))
        gw.command("set tls.hold={}")
        ctx = ssl.create_default_context(cafile=PATHS["ca"])
        with ctx.wrap_socket(s, server_hostname="localhost") as t:
            t.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            self.assertTrue(t.recv(100).startswith(b"HTTP/1.1 302"))
        self.assertEqual(gw.wait_for(kinds("tls_hold_end"), 60)[0]["why"], "released")
        # held again (the second connection), and its peer closes
        gw.command('set tls.hold={"conn": 2, "seconds": 3600}')
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=60)
        self.assertTrue(gw.wait_for(lambda recs: len(kinds("tls_hold")(recs)) == 2, 60))
        s.close()
        ends = gw.wait_for(lambda recs: len(kinds("tls_hold_end")(recs)) == 2 and kinds("tls_hold_end")(recs), 60)
        self.assertEqual(ends[1]["why"], "peer closed")
        self.assertEqual(kinds("connection")(gw.requests)[-1]["conn"], 1)


if __name__ == "__main__":
    unittest.main()
