"""Self-test of the gateway's key management and ESP peer.

The client side here is written from the message and packet formats on its
own: its TLV walker and ESP packer do not use kmp.py.
"""

import hashlib
import hmac
import os
import socket
import struct
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gateway  # noqa: E402
import pki  # noqa: E402
import test_channel  # noqa: E402

PORT = b'\x09\0\0\0'


def setUpModule():
    global _tmp
    _tmp = tempfile.TemporaryDirectory(prefix='kyvel-kmptest-')
    test_channel.CERTDIR = os.path.join(_tmp.name, 'pki')
    pki.make_pki(test_channel.CERTDIR)


def tearDownModule():
    _tmp.cleanup()


def walk(body):
    """{group: [(attr, value)]}, asserting that everything tiles."""
    out, i = {}, 0
    while i < len(body):
        g, n = struct.unpack('>HI', body[i:i + 6])
        end, j = i + 6 + n, i + 6
        assert end <= len(body)
        while j < end:
            a, m = struct.unpack('>HI', body[j:j + 6])
            out.setdefault(g, []).append((a, body[j + 6:j + 6 + m]))
            j += 6 + m
        assert j == end
        i = end
    return out


def frame(cmd, body, dst=b'\0\0\0\0'):
    return struct.pack('>HHI', 0, 0, cmd) + PORT + dst + struct.pack('>I', len(body)) + body


class Client:
    def __init__(self, gw):
        self.c = test_channel.MiniClient(gw.port, 4)
        assert self.c.open() == 0
        self.buf = b''

    def message(self):
        while len(self.buf) < 20 or len(self.buf) < 20 + struct.unpack('>I', self.buf[16:20])[0]:
            self.buf += self.c.read(1)
        n = struct.unpack('>I', self.buf[16:20])[0]
        cmd, src, dst = struct.unpack('>I', self.buf[4:8])[0], self.buf[8:12], self.buf[12:16]
        body, self.buf = self.buf[20:20 + n], self.buf[20 + n:]
        return cmd, src, dst, body


class Esp:
    """AES-128-CBC with HMAC-SHA1-96, one direction."""

    def __init__(self, spi, nonce):
        self.spi, self.key, self.hkey, self.seq = spi, nonce[:16], nonce[16:36], 0

    def pack(self, payload, nh=4):
        plen = 16 * ((len(payload) + 2) // 16 + 1) - len(payload) - 2
        plain = payload + bytes(range(1, plen + 1)) + bytes([plen, nh])
        iv = os.urandom(16)
        enc = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor().update(plain)
        pkt = self.spi + struct.pack('>I', self.seq) + iv + enc
        self.seq += 1
        return pkt + hmac.new(self.hkey, pkt, hashlib.sha1).digest()[:12]

    def unpack(self, pkt):
        assert pkt[:4] == self.spi
        body, icv = pkt[:-12], pkt[-12:]
        assert hmac.compare_digest(hmac.new(self.hkey, body, hashlib.sha1).digest()[:12], icv)
        plain = Cipher(algorithms.AES(self.key), modes.CBC(body[8:24])).decryptor().update(body[24:])
        return plain[:len(plain) - 2 - plain[-2]], plain[-1]


def ping(src='10.200.0.2', dst='10.201.0.9'):
    icmp = bytearray(b'\x08\0\0\0\x12\x34\0\x01' + b'kyvel')
    padded = bytes(icmp) + b'\0' * (len(icmp) % 2)
    s = sum(struct.unpack('!%dH' % (len(padded) // 2), padded))
    s = (s & 0xffff) + (s >> 16)
    icmp[2:4] = struct.pack('!H', ~s & 0xffff)
    hdr = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0,
                      socket.inet_aton(src), socket.inet_aton(dst))
    return hdr + bytes(icmp)


class KmpTest(unittest.TestCase):
    def start(self, scenario):
        gw = gateway.Gateway(scenario, certdir=test_channel.CERTDIR,
                             overrides={'sessions': {'preset': [test_channel.GOOD]}}).start()
        self.addCleanup(gw.stop)
        c = Client(gw)
        self.addCleanup(c.c.close)
        return gw, c

    def test_ssl_mode_configuration_and_data(self):
        gw, c = self.start('tunnel_ssl')
        cmd, src, dst, body = c.message()
        self.assertEqual((cmd, dst), (301, b'\0\0\0\0'))
        g = walk(body)
        self.assertEqual(sorted(g), [1, 2, 3, 6])
        self.assertEqual(dict(g[1])[1], socket.inet_aton('10.200.0.2'))
        self.assertEqual(dict(g[6])[2], struct.pack('>I', 1400))
        c.c.send(frame(303, struct.pack('>HI', 6, 7) + struct.pack('>HI', 1, 1) + b'\0', dst=src))
        c.c.send(frame(300, ping(), dst=src))
        cmd, _, dst, reply = c.message()
        self.assertEqual((cmd, dst), (300, PORT))
        self.assertEqual(reply[12:16], socket.inet_aton('10.201.0.9'))
        self.assertEqual(reply[20], 0)                         # echo reply

    def test_esp_key_exchange_keepalive_and_data(self):
        gw, c = self.start('tunnel_esp')
        cmd, src, _, body = c.message()
        g = walk(body)
        sa = dict(g[8])
        self.assertEqual((sa[1], sa[2], sa[3]), (b'\2', b'\2', b'\0'))
        gw_spi, gw_nonce = dict(g[7])[1], dict(g[7])[2]
        self.assertEqual((len(gw_spi), len(gw_nonce)), (4, 64))
        udp_port = struct.unpack('>H', sa[4])[0]

        my_spi, my_nonce = os.urandom(4), os.urandom(64)
        kex = struct.pack('>HI', 7, 6 + 4 + 6 + 64) + struct.pack('>HI', 1, 4) + my_spi + \
            struct.pack('>HI', 2, 64) + my_nonce
        c.c.send(frame(302, kex, dst=src))
        out, inb = Esp(gw_spi, gw_nonce), Esp(my_spi, my_nonce)
        self.assertTrue(gw.wait_for(lambda recs: any(r['kind'] == 'kmp_sa_installed' for r in recs), 5))

        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.settimeout(5)
        u.sendto(out.pack(b'\0'), ('127.0.0.1', udp_port))
        self.assertEqual(inb.unpack(u.recv(2048)), (b'\0', 4))  # keep-alive answered

        c.c.send(frame(303, struct.pack('>HI', 6, 7) + struct.pack('>HI', 1, 1) + b'\1', dst=src))
        self.assertTrue(gw.wait_for(lambda recs: any(r.get('mode') == 'esp' for r in recs), 5))
        u.sendto(out.pack(ping()), ('127.0.0.1', udp_port))
        reply, nh = inb.unpack(u.recv(2048))
        self.assertEqual((nh, reply[20]), (4, 0))
        # A replayed packet and a forged ICV are dropped with their reasons.
        first = out.pack(b'\0')
        u.sendto(first, ('127.0.0.1', udp_port))
        inb.unpack(u.recv(2048))
        u.sendto(first, ('127.0.0.1', udp_port))
        forged = bytearray(out.pack(b'\0'))
        forged[-1] ^= 1
        u.sendto(bytes(forged), ('127.0.0.1', udp_port))
        self.assertTrue(gw.wait_for(lambda recs: {r.get('reason') for r in recs if r['kind'] == 'esp_bad'}
                                    >= {'replayed', 'auth'}, 5))


if __name__ == '__main__':
    unittest.main()
