#!/usr/bin/python3
"""Test PKI for the test gateway: a test CA and server certificates made at
test time.

    python3 pki.py DIR [--host gw.kyvel.test]... [--ip 127.0.0.1]... [--force]

writes into DIR:
    ca.pem, ca.key                  the test CA (the one tests trust)
    server.pem, server.key          valid for every --host and --ip
    expired.pem, expired.key        same names, validity ended yesterday
    wronghost.pem, wronghost.key    valid, but for wrong.kyvel.test / 192.0.2.77 only
    untrusted.pem, untrusted.key    valid names, signed by untrusted-ca.pem
    untrusted-ca.pem, untrusted-ca.key
    client.pem, client.key          a client certificate from the test CA
    client2.pem, client2.key        a second client certificate from the test CA
    client-untrusted.pem, .key      a client certificate from untrusted-ca.pem
    <variant>.sha256, <variant>.md5 one line: lowercase hex digest of the
                                    certificate's DER bytes
    fingerprints.json               the same digests for every variant
    pki.json                        the parameters the files were made with

An existing DIR made with the same parameters is reused as it stands.
"""
import argparse
import datetime
import hashlib
import ipaddress
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

VARIANTS = ("server", "expired", "wronghost", "untrusted")
CLIENTS = ("client", "client2", "client_untrusted")   # files client-untrusted.pem/.key
WRONG_HOST = "wrong.kyvel.test"
WRONG_IP = "192.0.2.77"
DEFAULT_HOSTS = ("gw.kyvel.test", "localhost")
DEFAULT_IPS = ("127.0.0.1",)


def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "kyvel test"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _ca(cn, now):
    key = _key()
    cert = (x509.CertificateBuilder()
            .subject_name(_name(cn)).issuer_name(_name(cn))
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def _leaf(ca_key, ca_cert, key, hosts, ips, not_before, not_after, usage=ExtendedKeyUsageOID.SERVER_AUTH,
          cn=None):
    san = [x509.DNSName(h) for h in hosts] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    cn = cn or (hosts[0] if hosts else ips[0])
    return (x509.CertificateBuilder()
            .subject_name(_name(cn)).issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName(san), critical=False)
            .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))


def _write(path, data, private=False):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600 if private else 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def cert_info(der):
    """Record fields for a peer's certificate given as DER bytes."""
    cert = x509.load_der_x509_certificate(der)
    return {"client_cert": {a.oid._name: a.value for a in cert.subject},
            "client_subject": cert.subject.rfc4514_string(),
            "client_issuer": cert.issuer.rfc4514_string(),
            "client_sha256": hashlib.sha256(der).hexdigest()}


def fingerprint(pem_path, algo="sha256"):
    """Lowercase hex digest of the DER bytes of the certificate in pem_path."""
    with open(pem_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    return hashlib.new(algo, cert.public_bytes(serialization.Encoding.DER)).hexdigest()


def make_pki(directory, hosts=None, ips=None, force=False):
    """Creates (or reuses) the test PKI in directory; returns a dict of paths."""
    hosts = list(hosts) if hosts else list(DEFAULT_HOSTS)
    ips = list(ips) if ips else list(DEFAULT_IPS)
    os.makedirs(directory, exist_ok=True)
    params = {"hosts": hosts, "ips": ips, "version": 3}
    info = os.path.join(directory, "pki.json")
    paths = {"dir": directory, "ca": os.path.join(directory, "ca.pem"),
             "untrusted_ca": os.path.join(directory, "untrusted-ca.pem")}
    for v in VARIANTS + CLIENTS:
        f = v.replace("_", "-")
        paths[v] = (os.path.join(directory, f + ".pem"), os.path.join(directory, f + ".key"))
    if not force and os.path.exists(info):
        try:
            with open(info) as f:
                if json.load(f) == params and all(os.path.exists(p[0]) and os.path.exists(p[1])
                                                  for p in (paths[v] for v in VARIANTS + CLIENTS)):
                    return paths
        except (OSError, ValueError):
            pass

    now = datetime.datetime.utcnow()
    ca_key, ca_cert = _ca("kyvel test CA", now)
    bad_key, bad_cert = _ca("kyvel untrusted CA", now)
    srv_key = _key()
    day = datetime.timedelta(days=1)
    certs = {
        "server": _leaf(ca_key, ca_cert, srv_key, hosts, ips, now - day, now + 825 * day),
        "expired": _leaf(ca_key, ca_cert, srv_key, hosts, ips, now - 30 * day, now - day),
        "wronghost": _leaf(ca_key, ca_cert, srv_key, [WRONG_HOST], [WRONG_IP], now - day, now + 825 * day),
        "untrusted": _leaf(bad_key, bad_cert, srv_key, hosts, ips, now - day, now + 825 * day),
    }
    _write(paths["ca"], ca_cert.public_bytes(serialization.Encoding.PEM))
    _write(os.path.join(directory, "ca.key"), _pem_key(ca_key), private=True)
    _write(paths["untrusted_ca"], bad_cert.public_bytes(serialization.Encoding.PEM))
    _write(os.path.join(directory, "untrusted-ca.key"), _pem_key(bad_key), private=True)
    prints = {}
    for v, cert in certs.items():
        der = cert.public_bytes(serialization.Encoding.DER)
        _write(paths[v][0], cert.public_bytes(serialization.Encoding.PEM))
        _write(paths[v][1], _pem_key(srv_key), private=True)
        prints[v] = {"sha256": hashlib.sha256(der).hexdigest(), "md5": hashlib.md5(der).hexdigest()}
        for algo in ("sha256", "md5"):
            _write(os.path.join(directory, "%s.%s" % (v, algo)), (prints[v][algo] + "\n").encode())
    for v, (issuer_key, issuer, cn) in (("client", (ca_key, ca_cert, "kyvel test user")),
                                        ("client2", (ca_key, ca_cert, "kyvel second user")),
                                        ("client_untrusted", (bad_key, bad_cert, "kyvel untrusted user"))):
        cli_key = _key()
        cli = _leaf(issuer_key, issuer, cli_key, ["client.kyvel.test"], [], now - day, now + 825 * day,
                    usage=ExtendedKeyUsageOID.CLIENT_AUTH, cn=cn)
        _write(paths[v][0], cli.public_bytes(serialization.Encoding.PEM))
        _write(paths[v][1], _pem_key(cli_key), private=True)
    _write(os.path.join(directory, "fingerprints.json"), json.dumps(prints, indent=1).encode())
    _write(info, json.dumps(params).encode())
    return paths


def main(argv=None):
    ap = argparse.ArgumentParser(description="make the test gateway's CA and certificates")
    ap.add_argument("dir")
    ap.add_argument("--host", action="append", help="DNS name for the server certificate (repeatable)")
    ap.add_argument("--ip", action="append", help="IP address for the server certificate (repeatable)")
    ap.add_argument("--force", action="store_true", help="make new files even if DIR holds a matching set")
    a = ap.parse_args(argv)
    make_pki(a.dir, a.host, a.ip, a.force)
    return 0


if __name__ == "__main__":
    sys.exit(main())
