"""The independent control client's encoder and checks, against byte
vectors written out by hand from the message formats."""

import os
import socket
import struct
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ctlclient as cc  # noqa: E402

H = bytes.fromhex


def hdr(cmd, src, dst, n, version=0, flags=0):
    return struct.pack('>HHI', version, flags, cmd) + src + dst + struct.pack('>I', n)


STATUS0 = H('00C8 0000000A 0001 00000004 00000000')


class Encoding(unittest.TestCase):
    def test_tlv_and_frame_bytes(self):
        cases = [
            (cc.group(203, [(1, cc.text('x'))]), H('00CB00000008 000100000002 7800')),
            (cc.group(202, [(1, cc.u32(0x01020304))]), H('00CA0000000A 000100000004 01020304')),
            (cc.group(0, [(0, cc.u32(50))]), H('00000000000A 000000000004 00000032')),
            (cc.group(203, []), H('00CB00000000')),
            (cc.frame(cc.OPEN), H('0000 0000 00000064 11223344 00000000 00000000')),
            (cc.frame(cc.GET_INFO, dst=H('01000000')), H('0000 0000 00000069 11223344 01000000 00000000')),
            (cc.frame(cc.ATTACH, cc.group(202, [(1, cc.u32(7))])),
             H('0000 0000 00000068 11223344 00000000 00000010') + H('00CA0000000A 000100000004 00000007')),
        ]
        for got, want in cases:
            with self.subTest(want=want.hex()):
                self.assertEqual(got, want)

    def test_decode_validity(self):
        good = [
            (b'', []),
            (H('00CB00000008 000100000002 7800'), [(203, [(1, b'x\0')])]),
            (H('00C800000000 00CA00000000'), [(200, []), (202, [])]),
            (STATUS0 + H('00CA0000000A 000100000004 01000000'), [(200, [(1, b'\0\0\0\0')]),
                                                                   (202, [(1, b'\1\0\0\0')])]),
        ]
        for body, want in good:
            with self.subTest(body=body.hex()):
                self.assertEqual(cc.decode(body), want)
        bad = [
            H('00C8000000'),                               # 5 bytes
            H('00CB00000009 000100000002 7800'),            # group one byte longer than its attributes
            H('00CB00000007 000100000002 7800'),            # attributes run past their group
            H('00CB00000008 0001FFFFFFFA 7800'),            # an attribute length that would wrap
            H('00CBFFFFFFFA 000100000002 7800'),            # a group length past the end
            H('00CB00000004 00010000'),                    # attribute header cut short
            STATUS0 + H('00'),                             # a trailing byte
        ]
        for body in bad:
            with self.subTest(bad=body.hex()):
                with self.assertRaises(cc.ProtocolError):
                    cc.decode(body)

    def test_texts_and_integers(self):
        self.assertEqual(cc.get_text(b'SSL\0'), 'SSL')
        self.assertEqual(cc.get_u32(H('0000002A')), 42)
        for fn, v in ((cc.get_text, b'SSL'), (cc.get_text, b'S\0L\0'), (cc.get_text, b''),
                      (cc.get_u32, H('002A')), (cc.get_u32, H('000000002A'))):
            with self.subTest(fn=fn.__name__, v=v):
                with self.assertRaises(cc.ProtocolError):
                    fn(v)


class Framing(unittest.TestCase):
    def test_reader_waits_for_whole_frames(self):
        body = bytes(range(10))
        f = hdr(112, H('01000000'), cc.OWN_PORT, 10) + body
        cases = [(f[:19], 0, 19), (f[:29], 0, 29), (f, 1, 0), (f + f[:10], 1, 10), (f + f, 2, 0)]
        for data, frames, left in cases:
            with self.subTest(n=len(data)):
                r = cc.FrameReader()
                got = r.feed(data)
                self.assertEqual((len(got), len(r.buf)), (frames, left))
                for g in got:
                    self.assertEqual((g.cmd, g.src, g.dst, g.body), (112, H('01000000'), cc.OWN_PORT, body))
        r = cc.FrameReader()
        got = [g for b in f for g in r.feed(bytes([b]))]    # byte by byte
        self.assertEqual(len(got), 1)

    def test_header_checks(self):
        ok = cc.Frame(hdr(107, H('01000000'), cc.OWN_PORT, 0))
        cc.check_header(ok)
        cc.check_header(ok, peer=H('01000000'))
        outside = cc.Frame(hdr(111, cc.ZERO, cc.OWN_PORT, 0))
        cc.check_header(outside, outside=True)
        bad = [  # frame, peer, outside
            (cc.Frame(hdr(107, H('01000000'), cc.OWN_PORT, 0, version=1)), None, False),
            (cc.Frame(hdr(107, H('01000000'), cc.OWN_PORT, 0, flags=0x100)), None, False),
            (cc.Frame(hdr(107, H('01000000'), H('44332211'), 0)), None, False),   # port swapped, not echoed
            (cc.Frame(hdr(107, cc.ZERO, cc.OWN_PORT, 0)), None, False),           # no exchange port
            (cc.Frame(hdr(107, H('02000000'), cc.OWN_PORT, 0)), H('01000000'), False),
            (ok, None, True),                                                    # source not 0 outside
        ]
        for f, peer, out in bad:
            with self.subTest(f=f, peer=peer, outside=out):
                with self.assertRaises(cc.ProtocolError):
                    cc.check_header(f, peer=peer, outside=out)

    def test_client_reads_replies_split_and_joined(self):
        a, b = socket.socketpair()
        self.addCleanup(a.close)
        with cc.CtlClient(0, sock=b, timeout=5) as c:
            open_reply = STATUS0 + H('00CA0000000A 000100000004 2A000000')
            frames = hdr(107, H('05000000'), cc.OWN_PORT, len(open_reply)) + open_reply
            frames += hdr(109, H('05000000'), cc.OWN_PORT, len(STATUS0)) + STATUS0
            for i in range(len(frames)):          # split byte by byte
                a.sendall(frames[i:i + 1])
            self.assertEqual(c.open(), 42)       # handle taken as 4 little-endian bytes
            self.assertEqual(a.recv(100), cc.frame(cc.OPEN))
            self.assertEqual(c.peer, H('05000000'))
            c.wait_connect_reply()
            c.disconnect()
            self.assertEqual(a.recv(100), cc.frame(cc.DISCONNECT, dst=H('05000000')))
            reply = STATUS0 + H('00CB0000000A 000100000004 00000006')
            a.sendall(hdr(110, H('05000000'), cc.OWN_PORT, len(reply)) + reply)
            a.shutdown(socket.SHUT_WR)
            self.assertEqual(c.wait_disconnect_reply(), 6)


def info_body(order, values):
    attrs = [(i, values[i]) for i in order]
    return STATUS0 + cc.group(201, attrs)


def with_(d, **kw):
    """d with attributes replaced: with_(d, a12=...) sets attribute 12."""
    out = dict(d)
    out.update({int(k[1:]): v for k, v in kw.items()})
    return out


SSL_VALUES = with_({i: cc.u32(i * 10 if i not in (6, 7, 9, 10) else 0) for i in range(1, 11)},
                   a12=b'SSL\0', a13=b'Deflate\0', a14=b'SSL\0', a15=cc.u32(1))
ESP_VALUES = with_(SSL_VALUES, a12=b'AES128/SHA1\0', a13=b'LZO\0', a14=b'ESP\0')
SSL_ORDER = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15]
ESP_ORDER = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 12, 13, 15]


class Replies(unittest.TestCase):
    def test_info(self):
        info = cc.parse_info(info_body(SSL_ORDER, SSL_VALUES))
        self.assertEqual((info['pkts_in'], info['octets_out'], info['bad_pkts'], info['mode'], info['tunnel_status']),
                         (10, 40, 80, 'SSL', 1))
        info = cc.parse_info(info_body(ESP_ORDER, ESP_VALUES))
        self.assertEqual((info['encr'], info['compr'], info['mode']), ('AES128/SHA1', 'LZO', 'ESP'))
        bad = [
            info_body(ESP_ORDER, SSL_VALUES),                                     # SSL texts in ESP order
            info_body(SSL_ORDER, ESP_VALUES),                                     # ESP texts in SSL order
            info_body(SSL_ORDER[:-1], SSL_VALUES),                                # no attribute 15
            info_body(SSL_ORDER + [11], with_(SSL_VALUES, a11=cc.u32(0))),     # 11 is never sent
            info_body(SSL_ORDER, with_(SSL_VALUES, a9=cc.u32(3))),             # 9 is always 0
            info_body(SSL_ORDER, with_(SSL_VALUES, a12=b'SSL')),               # text without NUL
            info_body(SSL_ORDER, with_(SSL_VALUES, a15=cc.u32(2))),
            info_body(SSL_ORDER, with_(SSL_VALUES, a1=cc.u16(1))),             # u16 for a u32
            cc.group(201, [(1, cc.u32(0))]),                                      # no status group
        ]
        for body in bad:
            with self.subTest(body=body.hex()):
                with self.assertRaises(cc.ProtocolError):
                    cc.parse_info(body)

    def test_cfg(self):
        fail = H('00C8 0000000A 0001 00000004 00000001')
        self.assertEqual(cc.parse_cfg(fail), (1, [], None))
        g1 = cc.group(1, [(1, H('0AC80002')), (2, H('FFFFFF00')), (3, H('0AC80001'))])
        g2 = cc.group(2, [(1, H('0AC80035')), (2, b'corp.kyvel.test\0'), (3, b'\0')])
        g11 = cc.group(11, [(1, b'gw.kyvel.test\0'), (3, b'QSID=abc\0')])
        st, raw, conn = cc.parse_cfg(STATUS0 + g1 + g2 + g11 + STATUS0)
        self.assertEqual((st, raw, conn), (0, [(1, g1), (2, g2)], {1: 'gw.kyvel.test', 3: 'QSID=abc'}))
        bad = [
            STATUS0 + g1 + g2 + g11 + fail,                          # last status must be 0 with group 1
            STATUS0 + g2 + g1 + g11 + STATUS0,                       # groups out of order
            STATUS0 + g1 + g11,                                      # no closing status
            STATUS0 + g1 + cc.group(11, [(3, b'\0')]) + STATUS0,    # an empty text is left out
            STATUS0 + g1 + cc.group(7, []) + g11 + STATUS0,          # key exchange is not configuration
        ]
        for body in bad:
            with self.subTest(body=body.hex()):
                with self.assertRaises(cc.ProtocolError):
                    cc.parse_cfg(body)
        self.assertEqual(cc.parse_cfg(STATUS0 + g2 + g11 + fail)[1], [(2, g2)])  # no group 1: last status 1

    def test_handles_and_reasons(self):
        self.assertEqual(cc.parse_open_reply(STATUS0 + H('00CA0000000A 000100000004 2A000000')), (0, H('2A000000')))
        self.assertEqual(cc.parse_attach_reply(STATUS0 + H('00CA0000000A 000100000004 0000002A')), (0, 42))
        refused = H('00C8 0000000A 0001 00000004 00000005')
        self.assertEqual(cc.parse_attach_reply(refused), (5, None))
        self.assertEqual(cc.parse_disconnect_reply(STATUS0 + H('00CB0000000A 000100000004 00000008')), 8)
        bad = [
            (cc.parse_open_reply, STATUS0),                                               # no handle
            (cc.parse_open_reply, STATUS0 + H('00CA00000008 000100000002 2A00')),          # short handle
            (cc.parse_attach_reply, refused + H('00CA0000000A 000100000004 0000002A')),    # refused with handle
            (cc.parse_attach_reply, STATUS0),
            (cc.parse_disconnect_reply, STATUS0),
            (cc.parse_disconnect_reply, H('00C8 0000000A 0001 00000004 00000001') + H('00CB0000000A 000100000004 00000000')),
            (cc.parse_status_only, STATUS0 + STATUS0),
        ]
        for fn, body in bad:
            with self.subTest(fn=fn.__name__, body=body.hex()):
                with self.assertRaises(cc.ProtocolError):
                    fn(body, 'x') if fn is cc.parse_status_only else fn(body)


if __name__ == '__main__':
    unittest.main()
