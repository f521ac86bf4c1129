"""Self-test of the gateway's key management and ESP peer.

The client side here is written from the message and packet formats on its
own: its TLV walker and ESP packer do not use kmp.py.
"""

import hashlib
import hmac
import os
import socket
import ssl
import struct
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import channel  # noqa: E402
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
    def __init__(self, gw, host='127.0.0.1'):
        self.c = test_channel.MiniClient(gw.port, 4, host=host)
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


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(('::1', 0))
        return True
    except OSError:
        return False


class KmpTest(unittest.TestCase):
    def start(self, scenario, bind='127.0.0.1', host='127.0.0.1'):
        gw = gateway.Gateway(scenario, bind=bind, certdir=test_channel.CERTDIR,
                             overrides={'sessions': {'preset': [test_channel.GOOD]}}).start()
        self.addCleanup(gw.stop)
        c = Client(gw, host)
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
        # Bound to '::', the gateway opens its ESP socket on the family it is
        # bound to: IPv4 clients come IPv4-mapped, IPv6 ones as they are.
        for bind, host, seen in (('127.0.0.1', '127.0.0.1', '127.0.0.1'),
                                 ('::', '127.0.0.1', '::ffff:127.0.0.1'),
                                 ('::', '::1', '::1')):
            with self.subTest(bind=bind, client=host):
                if ':' in host and not have_ipv6_loopback():
                    self.skipTest('no IPv6 loopback')
                self.esp_round(bind, host, seen)

    def esp_round(self, bind, host, seen):
        gw, c = self.start('tunnel_esp', bind, host)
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

        u = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.settimeout(5)
        u.sendto(out.pack(b'\0'), (host, udp_port))
        self.assertEqual(inb.unpack(u.recv(2048)), (b'\0', 4))  # keep-alive answered
        came = [r['from'] for r in gw.find(kind='esp_udp')]
        self.assertEqual(came, ['%s:%d' % (seen, u.getsockname()[1])])

        c.c.send(frame(303, struct.pack('>HI', 6, 7) + struct.pack('>HI', 1, 1) + b'\1', dst=src))
        self.assertTrue(gw.wait_for(lambda recs: any(r.get('mode') == 'esp' for r in recs), 5))
        u.sendto(out.pack(ping()), (host, udp_port))
        reply, nh = inb.unpack(u.recv(2048))
        self.assertEqual((nh, reply[20]), (4, 0))
        # A replayed packet and a forged ICV are dropped with their reasons.
        first = out.pack(b'\0')
        u.sendto(first, (host, udp_port))
        inb.unpack(u.recv(2048))
        u.sendto(first, (host, udp_port))
        forged = bytearray(out.pack(b'\0'))
        forged[-1] ^= 1
        u.sendto(bytes(forged), (host, udp_port))
        self.assertTrue(gw.wait_for(lambda recs: {r.get('reason') for r in recs if r['kind'] == 'esp_bad'}
                                    >= {'replayed', 'auth'}, 5))


def kex_body():
    return struct.pack('>HI', 7, 6 + 4 + 6 + 64) + struct.pack('>HI', 1, 4) + os.urandom(4) + \
        struct.pack('>HI', 2, 64) + os.urandom(64)


def raw_groups(body):
    """{group: its bytes, header included} (first of each type)."""
    out, i = {}, 0
    while i < len(body):
        g, n = struct.unpack('>HI', body[i:i + 6])
        out.setdefault(g, body[i:i + 6 + n])
        i += 6 + n
    return out


class ReconnectTest(unittest.TestCase):
    """Per-open knobs, drops and live commands of the tunnel service."""

    def start(self, scenario, **over):
        over.setdefault('sessions', {'preset': [test_channel.GOOD]})
        gw = gateway.Gateway(scenario, certdir=test_channel.CERTDIR, overrides=over).start()
        self.addCleanup(gw.stop)
        return gw

    def open(self, gw):
        c = Client(gw)
        self.addCleanup(c.c.close)
        return c

    def records(self, gw, kind):
        with gw.lock:
            return [r for r in gw.requests if r['kind'] == kind]

    def test_later_301s_repeat_or_change_groups(self):
        # knobs -> which groups differ between the first and the second open's 301
        cases = [
            ('tunnel_esp_reconnect_same', {}, set()),
            ('tunnel_reconnect_dns_changed', {}, {2}),
            ('tunnel_ssl', {'kmp': {'later': {'routes': [['0.0.0.0', '0.0.0.0']], 'monitor_routes': 1}}}, {3}),
            ('tunnel_ssl', {'kmp': {'opens': [{}, {'mtu': 1300, 'wins': ['10.200.0.7']}]}}, {4, 6}),
        ]
        for scenario, over, changed in cases:
            with self.subTest(scenario=scenario, over=over):
                gw = self.start(scenario, **over)
                bodies = []
                for _ in range(2):
                    c = self.open(gw)
                    cmd, _, dst, body = c.message()
                    self.assertEqual((cmd, dst), (301, b'\0\0\0\0'))
                    bodies.append(raw_groups(body))
                first, second = bodies
                diff = {g for g in range(1, 7) if first.get(g) != second.get(g)}
                self.assertEqual(diff, changed)
                if 7 in first:   # ESP: every open brings its own SPI and nonce
                    self.assertNotEqual(first[7], second[7])
                    self.assertEqual(first[8][:6], second[8][:6])
                self.assertEqual([r['n'] for r in self.records(gw, 'kmp_open')], [1, 2])
                # the record holds the configuration groups byte for byte as sent
                for rec, got in zip(self.records(gw, 'kmp_sent'), bodies):
                    self.assertEqual(bytes.fromhex(rec['config']), b''.join(got[g] for g in sorted(got) if g < 7))

    def test_301_withheld_until_asked(self):
        gw = self.start('tunnel_301_withheld')
        c = self.open(gw)
        # The client's MTU report is taken while no 301 came; then a 301 on
        # command is the first message the client reads.
        c.c.send(frame(303, struct.pack('>HI', 6, 10) + struct.pack('>HI', 2, 4) + struct.pack('>I', 1300)))
        self.assertTrue(gw.wait_for(lambda recs: any(r['kind'] == 'kmp_mtu' for r in recs), 5))
        self.assertEqual(self.records(gw, 'kmp_withheld')[0]['n'], 1)
        self.assertEqual(gw.command('kmp 301')['result'], 1)
        cmd, _, _, body = c.message()
        self.assertEqual(cmd, 301)
        self.assertIn(1, walk(body))
        self.assertEqual([r['why'] for r in self.records(gw, 'kmp_sent')], ['command'])

    def test_drop_after_packet_then_reopen(self):
        def sees_close(byte):
            def check(c):
                self.assertEqual(c.c.wait_close(), byte)
                c.c.send_close()        # the client acknowledges
            return check

        def sees_reset(c):
            with self.assertRaises(OSError) as cm:
                c.message()
            self.assertTrue(isinstance(cm.exception, ConnectionResetError) or test_channel.is_tls_eof(cm.exception))

        def sees_abort(c):
            with self.assertRaises(ssl.SSLError) as cm:
                c.message()
            self.assertTrue(test_channel.is_tls_eof(cm.exception), cm.exception)

        def sees_close_notify(c):
            with self.assertRaises(EOFError):
                c.message()

        cases = [  # action, what the client sees, gateway end, reopen served
            ('close', sees_close(1), None, True),
            ('timeout', sees_close(8), None, False),
            ('reset', sees_reset, 'gateway_reset', True),
            ('abort', sees_abort, 'gateway_abort', True),
            ('close_notify', sees_close_notify, 'gateway_close_notify', True),
        ]
        for action, check, end, reopen in cases:
            with self.subTest(action=action):
                gw = self.start('tunnel_drop_' + action)
                c = self.open(gw)
                cmd, src, _, _ = c.message()
                self.assertEqual(cmd, 301)
                c.c.send(frame(300, ping(), dst=src))
                cmd, _, _, reply = c.message()      # the echo goes out before the drop
                self.assertEqual((cmd, reply[20]), (300, 0))
                check(c)
                drops = self.records(gw, 'kmp_drop')
                self.assertEqual([(d['n'], d['action'], d['why']) for d in drops], [(1, action, 'packet')])
                if end:
                    self.assertTrue(channel.wait_for(gw, lambda: channel.connections(gw)[0].done, 5))
                    self.assertEqual(channel.connections(gw)[0].end, end)
                if not reopen:
                    # a time-out marker ended the session: the reopen is sent to sign in
                    c2 = test_channel.MiniClient(gw.port, 4)
                    self.addCleanup(c2.close)
                    self.assertEqual(c2.status, 302)
                    continue
                c2 = self.open(gw)
                cmd, _, _, body = c2.message()
                self.assertEqual(cmd, 301)
                c2.c.send(frame(300, ping()))
                self.assertEqual(c2.message()[0], 300)  # served, not dropped again
                opens = self.records(gw, 'kmp_open')
                self.assertEqual([(o['n'], o['qsid']) for o in opens],
                                 [(1, test_channel.GOOD), (2, test_channel.GOOD)])
                self.assertEqual(len(self.records(gw, 'kmp_drop')), 1)

    def test_close_marker_then_reopen_on_same_connection(self):
        gw = self.start('tunnel_drop_close')
        c = self.open(gw)
        _, src, _, _ = c.message()
        c.c.send(frame(300, ping(), dst=src))
        c.message()
        self.assertEqual(c.c.wait_close(), 1)
        c.c.send_close()
        self.assertEqual(c.c.open(), 0)          # a new open on the same TLS connection
        c.buf = b''
        self.assertEqual(c.message()[0], 301)
        self.assertEqual(len(channel.connections(gw)), 1)
        self.assertEqual([o['n'] for o in self.records(gw, 'kmp_open')], [1, 2])

    def test_kth_open_refused(self):
        gw = self.start('tunnel_second_open_refused')
        codes = []
        for _ in range(4):
            c = test_channel.MiniClient(gw.port, 4)
            self.addCleanup(c.close)
            codes.append(c.open())
        self.assertEqual(codes, [0, 5, 0, 0])
        # only served opens count for the per-open knobs
        self.assertEqual([o['n'] for o in self.records(gw, 'kmp_open')], [1, 2, 3])

    def test_drop_events_and_again(self):
        # The trigger of each event, sent by the client after the 301.
        mtu = frame(303, struct.pack('>HI', 6, 10) + struct.pack('>HI', 2, 4) + struct.pack('>I', 1300))
        mode = frame(303, struct.pack('>HI', 6, 7) + struct.pack('>HI', 1, 1) + b'\0')
        cases = [('mtu', 'tunnel_ssl', mtu), ('mode', 'tunnel_ssl', mode),
                 ('kex', 'tunnel_esp', frame(302, kex_body())), ('301', 'tunnel_ssl', None)]
        for event, scenario, trigger in cases:
            with self.subTest(event=event):
                gw = self.start(scenario, kmp={'again': {'after': event, 'set': {'dns': ['10.200.0.99']}},
                                               'drop': {'after': event, 'action': 'close'}})
                c = self.open(gw)
                cmd, src, _, first_body = c.message()
                if trigger:
                    c.c.send(trigger)
                cmd, _, _, body = c.message()   # the further 301 comes before the close marker
                self.assertEqual(cmd, 301)
                self.assertEqual(dict(walk(body)[2])[1], socket.inet_aton('10.200.0.99'))
                self.assertNotEqual(raw_groups(body)[2], raw_groups(first_body)[2])
                self.assertEqual(c.c.wait_close(), 1)
                self.assertEqual([d['why'] for d in self.records(gw, 'kmp_drop')], [event])

    def test_stdin_commands(self):
        import subprocess
        import json
        with tempfile.TemporaryDirectory(prefix='kyvel-kmpcmd-') as d:
            rec = os.path.join(d, 'rec.jsonl')
            p = subprocess.Popen(['/usr/bin/python3', os.path.join(HERE, 'gateway.py'), '--scenario', 'tunnel_ssl',
                                  '--port', '0', '--certdir', test_channel.CERTDIR, '--record', rec,
                                  '--set', 'sessions.preset=["%s"]' % test_channel.GOOD],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(p.wait, 10)
            self.addCleanup(p.stdin.close)
            self.addCleanup(p.stdout.close)
            port = int(p.stdout.readline().split()[1])

            def command(line):
                p.stdin.write(line + '\n')
                p.stdin.flush()
                end = time.monotonic() + 10
                while time.monotonic() < end:
                    with open(rec) as f:
                        for r in map(json.loads, f):
                            if r['kind'] == 'command' and r['line'] == line:
                                return r
                    time.sleep(0.02)   # polls the record file for the command's record
                self.fail('no record of %r' % line)

            class G:
                pass
            g = G()
            g.port = port
            c = self.open(g)
            _, src, _, _ = c.message()
            self.assertEqual(command('set kmp.dns=["10.200.0.77"]')['result'], 'ok')
            self.assertEqual(command('kmp drop close')['result'], 1)
            self.assertEqual(c.c.wait_close(), 1)
            c.c.send_close()
            self.assertEqual(c.c.open(), 0)
            c.buf = b''
            cmd, _, _, body = c.message()
            self.assertEqual(dict(walk(body)[2])[1], socket.inet_aton('10.200.0.77'))
            self.assertIn('error', command('kmp drop sideways'))
            self.assertIn('error', command('bogus'))
            self.assertEqual(command('set channel.open_code={"4": 5}')['result'], 'ok')
            c3 = test_channel.MiniClient(port, 4)
            self.addCleanup(c3.close)
            self.assertEqual(c3.open(), 5)


if __name__ == '__main__':
    unittest.main()
