"""TLS through python3-openssl, for scenarios whose certificate request must
carry CA names (tls.client_cas): Python's ssl module sends none. The
connection object offers what the gateway core uses of an ssl.SSLSocket
(not the channel side's non-blocking reads)."""
import io
import select
import socket
import ssl

from cryptography import x509
from OpenSSL import SSL, crypto

import pki


def _subject_of(pem_path):
    with open(pem_path, "rb") as f:
        return crypto.load_certificate(crypto.FILETYPE_PEM, f.read()).get_subject()


class Context:
    """Stands in for ssl.SSLContext in the gateway core."""

    def __init__(self, paths, variant, conf):
        names = conf.get("client_cas")
        names = [names] if isinstance(names, str) else list(names)
        cas = []
        for n in names:
            if n == "test":
                cas.append(_subject_of(paths["ca"]))
            elif n == "other":
                cas.append(_subject_of(paths["untrusted_ca"]))
            elif n != "none":
                raise ValueError("unknown tls.client_cas entry %r (test, other, none)" % n)
        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        ctx.set_min_proto_version(SSL.TLS1_2_VERSION)
        if conf.get("max") == "1.2":
            ctx.set_max_proto_version(SSL.TLS1_2_VERSION)
        ctx.use_certificate_chain_file(paths[variant][0])
        ctx.use_privatekey_file(paths[variant][1])
        ctx.check_privatekey()
        ctx.load_verify_locations(paths["ca"])
        ctx.set_client_ca_list(cas)
        # The names only travel in a certificate request, so one is always sent.
        flags = SSL.VERIFY_PEER
        if conf.get("client_cert", "none") == "required":
            flags |= SSL.VERIFY_FAIL_IF_NO_PEER_CERT
        ctx.set_verify(flags, _verify)
        # A browser's next connection may resume the session (with the
        # certificate it presented); without an id context that fails.
        ctx.set_session_id(b"kyvel-test-gateway")
        self.ctx = ctx

    def wrap_socket(self, sock, server_side=True, do_handshake_on_connect=False):
        return Connection(self.ctx, sock)


def _verify(conn, cert, errno, depth, ok):
    if depth == 0:
        der = crypto.dump_certificate(crypto.FILETYPE_ASN1, cert)
        conn.get_app_data().presented = x509.load_der_x509_certificate(der).subject.rfc4514_string()
    return bool(ok)


class _Raw(io.RawIOBase):
    def __init__(self, conn):
        self.conn = conn

    def readable(self):
        return True

    def readinto(self, b):
        return self.conn.recv_into(b)


class Connection:
    def __init__(self, ctx, sock):
        self.sock = sock
        self.ssl = SSL.Connection(ctx, sock)
        self.ssl.set_accept_state()
        self.ssl.set_app_data(self)
        self.presented = None
        self.kyvel_sni = None

    def _call(self, fn, *args):
        timeout = self.sock.gettimeout()
        while True:
            try:
                return fn(*args)
            except SSL.WantReadError:
                r, _, _ = select.select([self.sock], [], [], timeout)
            except SSL.WantWriteError:
                _, r, _ = select.select([], [self.sock], [], timeout)
            except SSL.ZeroReturnError:
                return None
            except SSL.SysCallError as e:
                if e.args and e.args[0] == -1:      # unexpected end of file
                    return None
                raise OSError(str(e))
            except SSL.Error as e:
                raise ssl.SSLError(str(e))
            if not r:
                raise socket.timeout("timed out")

    def do_handshake(self):
        if self._call(self.ssl.do_handshake) is None and self.ssl.get_peer_finished() is None:
            raise ssl.SSLError("connection ended during the handshake")
        name = self.ssl.get_servername()
        self.kyvel_sni = name.decode("latin-1") if name else None

    def version(self):
        return self.ssl.get_protocol_version_name()

    def cipher(self):
        return (self.ssl.get_cipher_name(), self.ssl.get_cipher_version(), self.ssl.get_cipher_bits())

    def getpeercert(self, binary_form=False):
        cert = self.ssl.get_peer_certificate()
        if cert is None:
            return None
        der = crypto.dump_certificate(crypto.FILETYPE_ASN1, cert)
        if binary_form:
            return der
        info = pki.cert_info(der)["client_cert"]
        return {"subject": tuple(((k, v),) for k, v in info.items())}

    def recv_into(self, buf, nbytes=0):
        n = nbytes or len(buf)
        data = self._call(self.ssl.recv, n)
        if not data:
            return 0
        buf[:len(data)] = data
        return len(data)

    def recv(self, n):
        return self._call(self.ssl.recv, n) or b""

    def sendall(self, data):
        view = memoryview(data)
        while view:
            n = self._call(self.ssl.send, view[:16384].tobytes())
            if n is None:
                raise OSError("connection closed")
            view = view[n:]

    def makefile(self, mode="rb", buffering=65536):
        return io.BufferedReader(_Raw(self), buffering)

    def settimeout(self, t):
        self.sock.settimeout(t)

    def setblocking(self, flag):
        self.sock.setblocking(flag)

    def setsockopt(self, *a):
        self.sock.setsockopt(*a)

    def fileno(self):
        return self.sock.fileno()

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()
