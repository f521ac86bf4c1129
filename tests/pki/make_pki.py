#!/usr/bin/python3
"""Makes a throw-away PKI for the TLS tests in the given folder.

Files (PEM): ca.pem/ca.key (test root), rogue-ca.pem (a root nobody trusts),
and key/certificate pairs
  server    localhost, 127.0.0.1, ::1; valid now
  expired   same names; validity ended yesterday
  wronghost only wrong-host.invalid
  untrusted localhost, signed by the rogue root
  client    a client certificate from the test root
For each server certificate, <name>.md5 and <name>.sha256 hold the hex
digest of its DER form.
"""
import datetime
import hashlib
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def key():
    return ec.generate_private_key(ec.SECP256R1())


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "kyvel tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca(cn):
    k = key()
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(name(cn)).issuer_name(name(cn))
            .public_key(k.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(k.public_key()), critical=False)
            .sign(k, hashes.SHA256()))
    return k, cert


def make_leaf(ca_key, ca_cert, cn, dns, ips, not_before, not_after, usage):
    k = key()
    sans = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    b = (x509.CertificateBuilder()
         .subject_name(name(cn)).issuer_name(ca_cert.subject)
         .public_key(k.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(not_before).not_valid_after(not_after)
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return k, b.sign(ca_key, hashes.SHA256())


def write(folder, base, k, cert):
    with open(os.path.join(folder, base + ".key"), "wb") as f:
        f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()))
    with open(os.path.join(folder, base + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    der = cert.public_bytes(serialization.Encoding.DER)
    with open(os.path.join(folder, base + ".md5"), "w") as f:
        f.write(hashlib.md5(der).hexdigest())
    with open(os.path.join(folder, base + ".sha256"), "w") as f:
        f.write(hashlib.sha256(der).hexdigest())


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    now = datetime.datetime.utcnow()
    valid = (now - datetime.timedelta(days=1), now + datetime.timedelta(days=30))
    ended = (now - datetime.timedelta(days=30), now - datetime.timedelta(days=1))
    server = ExtendedKeyUsageOID.SERVER_AUTH

    ca_key, ca = make_ca("kyvel test root")
    write(folder, "ca", ca_key, ca)
    rogue_key, rogue = make_ca("kyvel rogue root")
    write(folder, "rogue-ca", rogue_key, rogue)

    local = (["localhost"], ["127.0.0.1", "::1"])
    write(folder, "server", *make_leaf(ca_key, ca, "localhost", *local, *valid, server))
    write(folder, "expired", *make_leaf(ca_key, ca, "localhost", *local, *ended, server))
    write(folder, "wronghost", *make_leaf(ca_key, ca, "wrong-host.invalid", ["wrong-host.invalid"], [], *valid, server))
    write(folder, "untrusted", *make_leaf(rogue_key, rogue, "localhost", *local, *valid, server))
    write(folder, "client", *make_leaf(ca_key, ca, "kyvel test client", [], [], *valid,
                                       ExtendedKeyUsageOID.CLIENT_AUTH))


if __name__ == "__main__":
    main()
