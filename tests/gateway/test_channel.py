"""Self-test of the gateway's channel side, served by the gateway core.

The client here is written from the wire format on its own (it does not use
channel_wire) and speaks to the gateway over real TLS on loopback.
"""

import hashlib
import json
import logging
import os
import socket
import ssl
import struct
import sys
import tempfile
import time
import unittest
import zlib

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import channel  # noqa: E402
import gateway  # noqa: E402
import pki  # noqa: E402

GOOD = 'goodsession'
COOKIE = 'QSID=%s; path=/; secure; OTHER=x; path=/' % GOOD
CERTDIR = None


def setUpModule():
    global CERTDIR, _tmp
    logging.getLogger('gateway.channel').setLevel(logging.ERROR)
    _tmp = tempfile.TemporaryDirectory(prefix='kyvel-chantest-')
    CERTDIR = os.path.join(_tmp.name, 'pki')
    pki.make_pki(CERTDIR)


def tearDownModule():
    _tmp.cleanup()


def is_tls_eof(e):
    """A TCP end without close_notify (Debian's Python raises a plain SSLError)."""
    return isinstance(e, ssl.SSLEOFError) or getattr(e, 'reason', None) == 'UNEXPECTED_EOF_WHILE_READING'


class Closed(Exception):
    def __init__(self, byte):
        super().__init__('gateway close marker %r' % byte)
        self.byte = byte


class MiniClient:
    """Client end of one channel connection, read from the wire format."""

    def __init__(self, port, svc, cookie=COOKIE, gzip=True, version=4, timeout=5.0, host='127.0.0.1'):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(os.path.join(CERTDIR, 'ca.pem'))
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
        raw = socket.create_connection((host, port), timeout=timeout)
        self.s = ctx.wrap_socket(raw, server_hostname='localhost', suppress_ragged_eofs=False)
        self.reads = 0
        try:
            self._start(svc, cookie, gzip, version)
        except BaseException:
            self.s.close()
            raise

    def _start(self, svc, cookie, gzip, version):
        req = ('POST /quve/js?prot=1&svc=%d HTTP/1.1\r\nHost: localhost\r\nCookie: %s\r\n'
               'Connection: close\r\nContent-Length: 256\r\nZRP-Version: %d\r\n' % (svc, cookie, version))
        if gzip:
            req += 'Accept-encoding: gzip\r\n'
        self.s.sendall((req + '\r\n').encode())
        self.raw = b''
        while True:
            i = self.raw.find(b'\r\n\r\n')
            if i >= 0:
                break
            self._recv()
        self.head = self.raw[:i].decode('latin-1')
        self.raw = self.raw[i + 4:]
        self.status = int(self.head.split(' ', 2)[1])
        self.gz_in = 'Content-Encoding: gzip' in self.head
        self.zver = 0
        for line in self.head.split('\r\n'):
            if line.startswith('ZRP-Version:'):
                self.zver = int(line.split(':', 1)[1])
        self.compress_out = self.gz_in or self.zver < 2
        self.header_skipped = False
        self.inf = None
        self.dfl = None

    def _recv(self):
        b = self.s.recv(65536)
        if not b:
            raise EOFError('gateway closed the TLS connection')
        self.reads += 1
        self.raw += b

    # -- sending

    def begin(self):
        self.dfl = zlib.compressobj(6, zlib.DEFLATED, -11, 5)
        self.inf = zlib.decompressobj(-11)
        self.framed = b''
        self.payload = b''
        self.closed = None

    def send(self, data):
        step = 16384 if self.compress_out else 16382
        for i in range(0, len(data), step):
            piece = data[i:i + step]
            if self.compress_out:
                piece = self.dfl.compress(piece) + self.dfl.flush(zlib.Z_SYNC_FLUSH)
            self.s.sendall(struct.pack('<H', len(piece)) + piece)

    def send_record(self, payload):
        self.s.sendall(struct.pack('<H', len(payload)) + payload)

    def send_close(self):
        self.s.sendall(b'\x00\x00')

    # -- receiving

    def _pump(self):
        self._recv()
        data = self.raw
        self.raw = b''
        if self.gz_in:
            if not self.header_skipped:
                if len(data) < 10:
                    self.raw = data
                    return
                assert data[:3] == b'\x1f\x8b\x08', data[:10]
                data = data[10:]
                self.header_skipped = True
            data = self.inf.decompress(data)
        self.framed += data
        while len(self.framed) >= 2 and self.closed is None:
            n = struct.unpack('<H', self.framed[:2])[0]
            if n == 0:
                if len(self.framed) < 3:
                    break
                self.closed = self.framed[2]
                self.framed = self.framed[3:]
                break
            if len(self.framed) < 2 + n:
                break
            self.payload += self.framed[2:2 + n]
            self.framed = self.framed[2 + n:]

    def read(self, n):
        while len(self.payload) < n:
            if self.closed is not None:
                raise Closed(self.closed)
            self._pump()
        out, self.payload = self.payload[:n], self.payload[n:]
        return out

    def wait_close(self):
        while self.closed is None:
            self._pump()
        return self.closed

    def open(self, svc=4, host='client-host', port=443, addr='10.1.2.3'):
        self.begin()
        msg = b'\x00' + struct.pack('<IH', svc, len(host)) + host.encode() + struct.pack('<H', port)
        if self.zver >= 1:
            msg += socket.inet_aton(addr)
        self.send(msg)
        return self.read(1)[0]

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


# ------------------------------------------------------------ tests

class ChannelTest(unittest.TestCase):
    def setUp(self):
        self.recfile = os.path.join(_tmp.name, 'record-%s.jsonl' % self._testMethodName)
        self.gw = gateway.Gateway('basic', certdir=CERTDIR, record=self.recfile,
                                  overrides={'sessions': {'preset': [GOOD]}}).start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        # every channel request ends with the connection taken over
        self.assertTrue(self.gw.wait_for(lambda recs: all(
            r['status'] == 'taken' for r in recs if r.get('path') == '/quve/js'), 5))
        self.gw.stop()

    def file_records(self, kind):
        with open(self.recfile) as f:
            return [r for r in map(json.loads, f) if r['kind'] == kind]

    def knobs(self, **kw):
        channel.configure(self.gw, **kw)

    def client(self, svc=4, **kw):
        c = MiniClient(self.gw.port, svc, **kw)
        self.clients.append(c)
        return c

    def conn_record(self, i=-1, done=True):
        if done:
            channel.wait_for(self.gw, lambda: channel.connections(self.gw)
                             and channel.connections(self.gw)[i].done, 5)
        return channel.connections(self.gw)[i]

    def test_probe_reply_and_session_check(self):
        cases = [  # cookie, gzip asked, knobs -> status, gzip announced, version header
            (COOKIE, True, {}, 200, True, 'ZRP-Version: 4'),
            (COOKIE, False, {}, 200, False, 'ZRP-Version: 4'),
            (COOKIE, True, {'gzip': False, 'version': 2}, 200, False, 'ZRP-Version: 2'),
            (COOKIE, True, {'version': None}, 200, True, None),
            ('QSID=other; path=/', True, {}, 302, False, None),
            ('QSID=other', True, {'valid_cookies': ['other']}, 200, True, 'ZRP-Version: 4'),
            ('OTHER=1', True, {}, 302, False, None),
            (COOKIE, True, {'status': 403}, 403, False, None),
        ]
        for cookie, gz, knobs, status, gz_on, ver in cases:
            with self.subTest(cookie=cookie, knobs=knobs):
                channel.reset(self.gw)
                self.knobs(**knobs)
                c = self.client(svc=1, cookie=cookie, gzip=gz)
                self.assertEqual(c.status, status)
                self.assertEqual(c.gz_in, gz_on)
                if ver:
                    self.assertIn(ver, c.head)
                else:
                    self.assertNotIn('ZRP-Version', c.head)
                if status == 302:
                    self.assertIn('Location: /quve-na/', c.head)
                self.assertEqual(c.raw, b'')          # nothing after the head
                c.s.unwrap()
                c.close()
                r = self.conn_record()
                self.assertEqual(r.url_service, 1)
                self.assertEqual(r.status, status)
                self.assertTrue(r.probe)
                self.assertEqual(r.violations, [])
                if status == 200:
                    self.assertEqual(r.end, 'client_close_notify')
                    self.assertEqual(r.client_version, 4)

    def test_set_cookies_in_reply(self):
        self.knobs(set_cookies=['QSID=%s; path=/; secure' % GOOD, 'OTHER2=5; path=/'])
        c = self.client()
        self.assertIn('\r\nSet-Cookie: QSID=%s; path=/; secure' % GOOD, c.head)
        self.assertIn('\r\nSet-Cookie: OTHER2=5; path=/', c.head)

    def test_open_echo_close_and_reuse(self):
        # (gzip knob, version knob): both directions compressed; client only; none
        for gz, ver in ((None, 4), (False, 1), (False, 2), (None, None)):
            with self.subTest(gzip=gz, version=ver):
                channel.reset(self.gw)
                self.knobs(gzip=gz, version=ver)
                c = self.client()
                blob = os.urandom(5000) + bytes(40000)   # several records, compressible
                for round_ in range(2):
                    self.assertEqual(c.open(port=443, host='myhost'), 0)
                    c.send(blob)
                    self.assertEqual(c.read(len(blob)), blob)
                    c.send_close()
                    self.assertEqual(c.wait_close(), 1)
                channel.wait_for(self.gw, lambda: len(channel.channels(self.gw)) == 2
                                 and channel.channels(self.gw)[1].closed_by == 'client')
                r = self.conn_record(done=False)
                self.assertEqual(r.violations, [])
                self.assertEqual(r.client_compressed, c.compress_out)
                self.assertEqual(r.gzip, c.gz_in)
                for ch in r.channels:
                    self.assertEqual(ch.kind, 'stream')
                    self.assertEqual(ch.open['service'], 4)
                    self.assertEqual(ch.open['host'], 'myhost')
                    self.assertEqual(ch.open['port'], 443)
                    self.assertEqual(ch.open.get('address'), '10.1.2.3' if c.zver >= 1 else None)
                    self.assertEqual(bytes(ch.data), blob)
                    self.assertEqual(bytes(ch.sent), blob)
                    self.assertTrue(ch.client_close_marker and ch.gateway_close_marker)
                    self.assertTrue(all(n <= 16382 for n in ch.records))
                    if c.compress_out:
                        self.assertLess(sum(ch.records), len(blob))
                json.dumps(channel.snapshot(self.gw))
        # what a test reading the record file sees of the last connection
        opens = self.file_records('channel_open')
        self.assertEqual(opens[-1]['open'], {'type': 0, 'kind': 'stream', 'service': 4,
                                             'host': 'myhost', 'port': 443})
        closes = [r for r in self.file_records('channel_close') if r['conn'] == opens[-1]['conn']]
        self.assertEqual([r['closed_by'] for r in closes], ['client', 'client'])
        self.assertEqual(closes[0]['data_len'], len(blob))
        self.assertEqual(closes[0]['data_sha256'], hashlib.sha256(blob).hexdigest())
        reply = self.file_records('channel_reply')[-1]
        self.assertEqual((reply['status'], reply['version'], reply['gzip']), (200, 0, True))

    def test_gateway_close_and_session_timeout(self):
        self.knobs(faults=[{'phase': 'opened', 'action': 'close', 'delay': 0.1, 'times': 1}])
        c = self.client()
        self.assertEqual(c.open(), 0)
        self.assertEqual(c.wait_close(), 1)
        c.send_close()
        channel.wait_for(self.gw, lambda: channel.channels(self.gw)[0].closed_by == 'gateway')
        self.assertEqual(c.open(), 0)                      # same TLS connection again
        c.send(b'ping')
        self.assertEqual(c.read(4), b'ping')
        self.assertEqual(channel.control(self.gw, 'timeout', service=4), 1)
        self.assertEqual(c.wait_close(), 8)
        c.close()
        r = self.conn_record()
        self.assertEqual([ch.closed_by for ch in r.channels], ['gateway', 'timeout'])
        # the session is over for later channels
        self.assertEqual(self.client(svc=1).status, 302)

    def test_open_codes_refuse_then_reuse(self):
        self.knobs(open_code={4: [7, 5, 0], 'default': 8})
        c = self.client()
        self.assertEqual(c.open(), 7)
        self.assertEqual(c.open(), 5)
        self.assertEqual(c.open(), 0)
        c.send(b'after refusals')
        self.assertEqual(c.read(14), b'after refusals')
        c2 = self.client(svc=5)
        self.assertEqual(c2.open(svc=5), 8)
        chs = channel.channels(self.gw, service=4)
        self.assertEqual([ch.open_code for ch in chs], [7, 5, 0])
        self.assertEqual([ch.closed_by for ch in chs[:2]], ['refused', 'refused'])

    def test_split_writes_arrive_byte_by_byte(self):
        self.knobs(split=True, split_delay=0.0)
        c = self.client()
        self.assertGreater(c.reads, 20)                    # the head alone came in pieces
        self.assertEqual(c.open(), 0)
        c.send(b'0123456789')
        self.assertEqual(c.read(10), b'0123456789')
        c.send_close()
        self.assertEqual(c.wait_close(), 1)

    def test_lookups(self):
        ten = ['10.0.0.%d' % i for i in range(1, 11)]
        self.knobs(dns={'many.example': ten, 'one.example': ['192.0.2.7']},
                   dns_fail_status=3)
        for ver in (3, 1, 0):
            with self.subTest(version=ver):
                self.knobs(version=ver)
                c = self.client(svc=1)                     # 257 goes out as 1
                c.begin()

                def lookup(name, qid):
                    m = b'\x08' + struct.pack('<I', 1)
                    if ver >= 3:
                        m += struct.pack('<H', qid)
                    return m + struct.pack('<H', len(name)) + name.encode()
                if ver >= 3:
                    c.send(lookup('many.example', 1) + lookup('nope.example', 2))
                    self.assertEqual(c.read(1), b'\x00')
                    st, qid, n = struct.unpack('<BHH', c.read(5))
                    self.assertEqual((st, qid, n), (0, 1, 40))
                    self.assertEqual([socket.inet_ntoa(c.read(4)) for _ in range(10)], ten)
                    self.assertEqual(struct.unpack('<BH', c.read(3)), (3, 2))
                    c.send(lookup('one.example', 3))
                    self.assertEqual(c.read(9), b'\x00\x03\x00\x04\x00' + socket.inet_aton('192.0.2.7'))
                elif ver >= 1:
                    c.send(lookup('one.example', 0))
                    self.assertEqual(c.read(1 + 3 + 4), b'\x00\x00\x04\x00' + socket.inet_aton('192.0.2.7'))
                else:
                    c.send(lookup('one.example', 0))
                    self.assertEqual(c.read(5), b'\x00' + socket.inet_aton('192.0.2.7'))
                c.send_close()
                self.assertEqual(c.wait_close(), 1)
                chs = channel.channels(self.gw, kind='lookup')
                self.assertEqual(chs[-1].closed_by, 'client')

    def test_service_control_and_udp(self):
        self.knobs(control_reply={7: b'answer'})
        for svc, req, want in ((7, b'question', b'answer'), (9, b'echoed', b'echoed')):
            c = self.client(svc=svc)
            c.begin()
            c.send(b'\x09' + struct.pack('<IiH', svc, 42, len(req)) + req)
            self.assertEqual(c.read(1 + 2 + len(want)), b'\x00' + struct.pack('<H', len(want)) + want)
            c.send_close()
            self.assertEqual(c.wait_close(), 1)
        ctl = channel.channels(self.gw, kind='control')
        self.assertEqual(ctl[0].control['request_type'], 42)
        self.assertEqual(ctl[0].control['data'], b'question')

        c = self.client(svc=3)
        c.begin()
        c.send(b'\x0a' + struct.pack('<IH', 3, 5353))
        self.assertEqual(c.read(1), b'\x00')
        host = b'ovk::198.51.100.9'
        part = struct.pack('<H', len(host)) + host + struct.pack('<HH', 53, 3) + b'abc'
        c.send(part[:7])                                   # a datagram in two pieces
        c.send(part[7:])
        self.assertEqual(c.read(2 + 4 + 2 + 3),
                         struct.pack('<H', 3) + socket.inet_aton('198.51.100.9') + struct.pack('<H', 53) + b'abc')
        udp = channel.channels(self.gw, kind='udp')[0]
        self.assertEqual(udp.open['local_port'], 5353)
        self.assertEqual(udp.datagrams, [{'host': 'ovk::198.51.100.9', 'port': 53, 'data': b'abc'}])

    def test_faults(self):
        # fault -> what the client sees
        def reset_at_open(c):
            # Python may report the reset that OpenSSL read as an EOF error
            with self.assertRaises(OSError) as cm:
                c.open()
            self.assertTrue(isinstance(cm.exception, ConnectionResetError) or is_tls_eof(cm.exception))

        def abort_in_data(c):
            self.assertEqual(c.open(), 0)
            c.send(b'x' * 10)
            with self.assertRaises(ssl.SSLError) as cm:
                c.read(10)
            self.assertTrue(is_tls_eof(cm.exception), cm.exception)

        def stall_close(c):
            self.assertEqual(c.open(), 0)
            c.send_close()
            c.s.settimeout(0.4)
            with self.assertRaises(socket.timeout):
                c.wait_close()

        def notify_opened(c):
            self.assertEqual(c.open(), 0)
            with self.assertRaises(EOFError):
                c.read(1)

        cases = [
            ({'phase': 'open', 'action': 'reset'}, reset_at_open, 'gateway_reset'),
            ({'phase': 'reply', 'action': 'abort'}, None, 'gateway_abort'),
            ({'phase': 'data', 'action': 'abort', 'after_bytes': 5}, abort_in_data, 'gateway_abort'),
            ({'phase': 'close', 'action': 'stall'}, stall_close, None),
            ({'phase': 'opened', 'action': 'close_notify'}, notify_opened, 'gateway_close_notify'),
        ]
        for fault, check, end in cases:
            with self.subTest(fault=fault):
                channel.reset(self.gw)
                self.knobs(faults=[fault])
                if fault['phase'] == 'reply':
                    with self.assertRaises(ssl.SSLError) as cm:
                        self.client()
                    self.assertTrue(is_tls_eof(cm.exception), cm.exception)
                else:
                    check(self.client())
                if end:
                    self.assertEqual(self.conn_record().end, end)
        # the client's own ends are told apart
        for how, end in (('unwrap', 'client_close_notify'), ('eof', 'client_eof'), ('rst', 'client_reset')):
            with self.subTest(client_end=how):
                channel.reset(self.gw)
                c = self.client()
                self.assertEqual(c.open(), 0)
                if how == 'unwrap':
                    c.s.unwrap()
                elif how == 'rst':
                    c.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                c.close()
                r = self.conn_record()
                self.assertEqual(r.end, end)
                self.assertEqual(r.channels[0].closed_by, 'lost')
        # a timed stall at the reply only delays it
        channel.reset(self.gw)
        self.knobs(faults=[{'phase': 'reply', 'action': 'stall', 'seconds': 0.5}])
        t0 = time.monotonic()
        self.assertEqual(self.client().status, 200)
        self.assertGreaterEqual(time.monotonic() - t0, 0.45)

    def test_flood(self):
        n = 300000
        self.knobs(flood={'bytes': n, 'service': 4})
        c = self.client()
        self.assertEqual(c.open(), 0)
        got = c.read(n)
        self.assertEqual(got, (bytes(range(256)) * (n // 256 + 1))[:n])
        self.assertEqual(channel.channels(self.gw)[0].flood_sent, n)

    def test_handler_registry_and_violations(self):
        class Upper(channel.Handler):
            def on_open(self):
                self.chan.send(b'hello')

            def on_data(self, data):
                self.chan.send(data.upper())
        channel.register_handler(4, Upper, gw=self.gw)
        self.knobs(gzip=False, version=2)                  # records travel as they are
        c = self.client()
        self.assertEqual(c.open(), 0)
        self.assertEqual(c.read(5), b'hello')
        c.send_record(b'a' * 20000)                        # larger than a record may be
        self.assertEqual(c.read(20000), b'A' * 20000)
        r = self.conn_record(done=False)
        self.assertEqual(r.violations, ['record of 20000 bytes'])
        self.assertEqual(bytes(r.channels[0].data), b'a' * 20000)


if __name__ == '__main__':
    unittest.main()
