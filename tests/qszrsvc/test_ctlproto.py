"""The control protocol of the test host, driven by the independent client:
handles and their byte orders, CLOSE and ATTACH, one connection at a time,
framing over TCP, requests that get no answer. No tunnel is set up."""

import os
import socket
import struct
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ctlclient as cc  # noqa: E402
import ctlhost  # noqa: E402

LIMIT = 262144


def swapped(h):
    return struct.unpack('<I', struct.pack('>I', h))[0]


@unittest.skipUnless(ctlhost.path(), 'the test host is not built')
class Protocol(unittest.TestCase):
    def setUp(self):
        self.host = ctlhost.Host()
        self.addCleanup(self.host.cleanup)

    def client(self, timeout=20.0):
        c = cc.CtlClient(self.host.port, timeout=timeout)
        c.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.addCleanup(c.close_socket)
        return c

    def served_client(self):
        """A connection the service serves: one made while the previous one's
        object still exists is closed at once, so try again after that close.
        The proof of service: an ATTACH with a handle no session has, refused."""
        for _ in range(50):
            c = self.client()
            try:
                self.assertEqual(c.attach(0xFFFFFFFE), (cc.INVALID_HANDLE, None))
            except (EOFError, ConnectionResetError):
                c.close_socket()
                continue
            return c
        self.fail('no connection was served')

    def sentinel(self, c):
        """Proves that nothing came before: the next frame is the GET_CFG reply."""
        st, _, _ = c.get_cfg()
        self.assertEqual(st, cc.FAILURE)

    def test_handle_orders_close_and_attach(self):
        c1 = self.client()
        h = c1.open()
        self.assertEqual(c1.handle_bytes, struct.pack('<I', h))
        self.assertNotEqual(h, 0)
        self.sentinel(c1)
        c1.close()                                   # CLOSE_REPLY 0, then the connection ends
        c2 = self.client()
        if swapped(h) != h:
            # the OPEN_REPLY bytes sent back as they are: another value, refused
            # outside any exchange, with no group 202
            self.assertEqual(c2.attach(swapped(h)), (cc.INVALID_HANDLE, None))
        self.assertEqual(c2.attach(h), (cc.SUCCESS, h))
        self.sentinel(c2)                            # the session answers on the new connection
        c2.disconnect()
        self.assertEqual(c2.wait_disconnect_reply(), 0)
        c3 = self.served_client()
        self.assertEqual(c3.attach(h), (cc.INVALID_HANDLE, None))     # stale: the session is gone
        h2 = c3.open()                               # the refused ATTACH left the connection usable
        self.assertNotEqual(h2, h)

    def test_second_connection_closed_at_once(self):
        c1 = self.client()
        c1.open()
        c2 = self.client()
        with self.assertRaises(EOFError):
            c2.recv(timeout=20)                      # closed before any reply
        self.sentinel(c1)                            # the first one is undisturbed
        c1.disconnect()
        self.assertEqual(c1.wait_disconnect_reply(), 0)

    def test_client_gone_without_close(self):
        c1 = self.client()
        h = c1.open()
        c1.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        c1.close_socket()                            # gone, with a reset
        c2 = self.served_client()
        self.assertEqual(c2.attach(h), (cc.INVALID_HANDLE, None))   # its session was disconnected

    def test_frames_split_and_joined(self):
        c = self.client()
        for b in cc.frame(cc.OPEN):                  # one byte per segment
            c.send_raw(bytes([b]))
        f = c.expect(cc.OPEN_REPLY)
        cc.parse_open_reply(f.body)
        c.send_raw(cc.frame(cc.GET_CFG, dst=c.peer) + cc.frame(cc.SET_LOG_LEVEL, cc.group(0, [(0, cc.u32(40))]),
                                                               dst=c.peer) + cc.frame(cc.GET_INFO, dst=c.peer))
        self.assertEqual(cc.parse_cfg(c.expect(cc.GET_CFG_REPLY).body)[0], cc.FAILURE)
        self.assertEqual(cc.parse_status_only(c.expect(cc.SET_LOG_LEVEL_REPLY).body, 'log level'), cc.SUCCESS)
        info = cc.parse_info(c.expect(cc.GET_INFO_REPLY).body)
        self.assertEqual((info['mode'], info['tunnel_status'], info['pkts_in']), ('SSL', 1, 0))
        # version and flags of requests are ignored
        c.send_raw(cc.frame(cc.GET_CFG, dst=c.peer, version=7, flags=0x8001))
        self.assertEqual(cc.parse_cfg(c.expect(cc.GET_CFG_REPLY).body)[0], cc.FAILURE)

    def test_incomplete_frame_limit(self):
        c = self.client()
        c.open()
        # An incomplete frame of exactly the limit stays; completed, it is served.
        n = LIMIT - cc.HEADER + 100
        big = cc.frame(cc.GET_INFO, b'\xab' * n, dst=c.peer)
        c.send_raw(big[:LIMIT])
        c.send_raw(big[LIMIT:])
        cc.parse_info(c.expect(cc.GET_INFO_REPLY).body)
        # One byte more than the limit ends the connection.
        c.send_raw(cc.frame(cc.GET_INFO, b'\xab' * n, dst=c.peer)[:LIMIT + 1])
        c.wait_eof()

    def test_requests_without_answer(self):
        c = self.client()
        c.open()
        peer = c.peer
        cases = [  # (command, body, destination): each gets no reply
            (cc.OPEN, b'', peer),                                   # OPEN again, on the session's exchange
            (999, b'', peer), (121, b'', peer), (cc.OPEN_REPLY, b'', peer),   # not requests
            (999, b'', cc.ZERO), (cc.GET_INFO, b'', cc.ZERO),      # new exchange, neither OPEN nor ATTACH
            (cc.GET_INFO, b'', b'\x55\x55\x55\x55'),                # an exchange that does not exist
            (cc.ATTACH, cc.group(cc.G_HANDLE, []), cc.ZERO),        # no handle attribute
            (cc.ATTACH, cc.group(cc.G_STATUS, [(1, cc.u32(1))]), cc.ZERO),
            (cc.SET_LOG_LEVEL, b'\x00\x01', peer),                  # no TLV message
            (cc.SET_LOG_LEVEL, cc.group(cc.G_STATUS, [(0, cc.u32(30))]), peer),   # no group 0
            (cc.SET_LOG_LEVEL, cc.group(0, []), peer),                            # group 0 empty
            (cc.GET_STORED_VALUE, cc.group(0, [(0, cc.text('s')), (1, cc.text('n'))]), peer),  # no type
            (cc.GET_STORED_VALUE, b'\xff', peer),
            (cc.SET_STORED_VALUE, cc.group(0, [(0, cc.text('s')), (1, cc.text('n')), (2, cc.u32(0))]), peer),
            (cc.SET_STORED_VALUE, cc.group(0, [(1, cc.text('n')), (0, cc.text('s')), (2, cc.u32(3)),
                                              (3, cc.u32(1))]), peer),   # name before section
        ]
        for cmd, body, dst in cases:
            with self.subTest(cmd=cmd, body=body.hex(), dst=dst.hex()):
                c.send(cmd, body, dst=dst)
                self.sentinel(c)
        # An ATTACH body that is no TLV message ends the connection unanswered.
        c.send(cc.ATTACH, b'\x01', dst=cc.ZERO)
        c.wait_eof()

    def test_stored_values_answered(self):
        c = self.client()
        c.open()
        c.send(cc.SET_STORED_VALUE, cc.group(0, [(0, cc.text('sect')), (1, cc.text('name')), (2, cc.u32(0)),
                                                 (3, cc.text('value'))]))
        self.assertEqual(cc.parse_status_only(c.expect(cc.SET_STORED_VALUE_REPLY).body, 'set'), cc.SUCCESS)
        c.send(cc.GET_STORED_VALUE, cc.group(0, [(0, cc.text('sect')), (1, cc.text('name')), (2, cc.u32(3))]))
        g = cc.decode(c.expect(cc.GET_STORED_VALUE_REPLY).body)
        self.assertEqual([t for t, _ in g], [cc.G_STATUS, 0])
        self.assertEqual(cc.status_group(g[0][1], 'get'), cc.SUCCESS)
        a = g[1][1]
        self.assertEqual([t for t, _ in a], [0, 1, 2, 3])
        self.assertEqual((cc.get_text(a[0][1]), cc.get_text(a[1][1]), cc.get_u32(a[2][1])), ('sect', 'name', 3))
        cc.get_u32(a[3][1])                             # a number for a numeric type

    def test_connect_refused(self):
        cases = [  # CONNECT body -> DISCONNECT_REPLY 6, then the connection ends
            ('cookie before host', cc.group(cc.G_CONNECT, [(cc.A_COOKIE, cc.text('QSID=1')),
                                                           (cc.A_OXA_NAME, cc.text('localhost'))])),
            ('host without NUL', cc.group(cc.G_CONNECT, [(cc.A_OXA_NAME, b'localhost'),
                                                         (cc.A_COOKIE, cc.text('QSID=1'))])),
            ('cookie without NUL', cc.group(cc.G_CONNECT, [(cc.A_OXA_NAME, cc.text('localhost')),
                                                           (cc.A_COOKIE, b'QSID=1')])),
            ('no group 203', cc.group(cc.G_HANDLE, [(cc.A_OXA_NAME, cc.text('localhost'))])),
            ('no TLV message', b'\x00\xcb\x00'),
        ]
        for what, body in cases:
            with self.subTest(what):
                c = self.served_client()
                c.open()
                c.send(cc.CONNECT, body)
                self.assertEqual(c.wait_disconnect_reply(), 6)

    def test_open_twice_on_one_connection(self):
        c = self.client()
        h1 = c.open()
        old = c.peer
        c.send(cc.OPEN, dst=cc.ZERO)         # a new OPEN ends the existing session first
        f = c.expect(cc.DISCONNECT_REPLY)
        self.assertEqual(f.src, old)
        self.assertEqual(cc.parse_disconnect_reply(f.body), 0)
        f = c.recv()
        self.assertEqual(f.cmd, cc.OPEN_REPLY)
        cc.check_header(f)
        self.assertNotEqual(f.src, old)
        st, hb = cc.parse_open_reply(f.body)
        self.assertEqual(st, cc.SUCCESS)
        self.assertNotEqual(struct.unpack('<I', hb)[0], h1)
        c.peer = f.src
        self.sentinel(c)                     # the old session's end left the connection to the new one


if __name__ == '__main__':
    unittest.main()
