"""Wire pieces of a channel as the gateway sees them.

Everything after the HTTP exchange is little-endian. The client's direction
is a sequence of records (u16 length, bytes) whose payloads are raw deflate
output (window 2 KiB, one sync flush per record) when compression is on; a
zero-length record is its close marker. The gateway's direction is one
stream, raw deflate after a 10-byte gzip header when compression is on, that
decompresses to records of the same framing; a zero-length record is followed
by one byte (8: the session has timed out).
"""

import socket
import struct
import zlib

WBITS = -11                 # raw deflate, 2 KiB window
MAX_RECORD = 16382          # largest record either side writes
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03])

CLOSE_NORMAL = 1            # byte after the gateway's close marker
CLOSE_SESSION_TIMEOUT = 8

# First byte of a message at the start of the client's plain stream.
MSG_OPEN = 0
MSG_LOOKUP = 8
MSG_CONTROL = 9
MSG_UDP_OPEN = 10

OPEN_OK = 0


class Malformed(ValueError):
    """The client's stream cannot be read as any known message."""


class Reader:
    """Bounds-checked little-endian reader; `None` results mean "need more"."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n < 0 or self.left() < n:
            return None
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def _unpack(self, fmt, n):
        b = self.take(n)
        return None if b is None else struct.unpack(fmt, b)[0]

    def u8(self):
        return self._unpack('<B', 1)

    def u16(self):
        return self._unpack('<H', 2)

    def u32(self):
        return self._unpack('<I', 4)

    def i32(self):
        return self._unpack('<i', 4)


def u8(v):
    return struct.pack('<B', v)


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v)


def ip_bytes(text):
    """Dotted IPv4 text to the four bytes in network order."""
    return socket.inet_aton(text)


def ip_text(b):
    return socket.inet_ntoa(bytes(b))


class RecordSplitter:
    """Cuts the client's raw TLS bytes into records."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        """Appends bytes and returns the complete records so far (a
        zero-length record is b'')."""
        self.buf += data
        out = []
        while len(self.buf) >= 2:
            n = self.buf[0] | (self.buf[1] << 8)
            if len(self.buf) < 2 + n:
                break
            out.append(bytes(self.buf[2:2 + n]))
            del self.buf[:2 + n]
        return out

    def pending(self):
        return len(self.buf)


class ClientInflater:
    """Inflates the payloads of one open's records (a new stream each open)."""

    def __init__(self, compressed):
        self.compressed = compressed
        self.d = zlib.decompressobj(WBITS) if compressed else None
        self.stream_ends = 0

    def feed(self, payload):
        if not self.compressed:
            return payload
        out = bytearray()
        data = payload
        while True:
            out += self.d.decompress(data)
            if not self.d.eof:
                break
            # A finished stream is not what the client should send; follow on.
            self.stream_ends += 1
            data = self.d.unused_data
            self.d = zlib.decompressobj(WBITS)
            if not data:
                break
        return bytes(out)


class GatewayDeflater:
    """The gateway's direction of one open: framing, then compression."""

    def __init__(self, compressed, header, finish_each=False, level=6):
        self.compressed = compressed
        self.header = header
        self.finish_each = finish_each
        self.level = level
        self.c = None

    def _compressor(self):
        return zlib.compressobj(self.level, zlib.DEFLATED, WBITS, 5)

    def frame(self, payload):
        out = bytearray()
        for i in range(0, len(payload), MAX_RECORD):
            chunk = payload[i:i + MAX_RECORD]
            out += u16(len(chunk)) + chunk
        return bytes(out)

    def encode(self, framed):
        """Framed bytes to wire bytes; each call ends on a flush boundary."""
        if not self.compressed:
            return framed
        out = bytearray()
        if self.header:
            out += GZIP_HEADER
            self.header = False
        if self.c is None:
            self.c = self._compressor()
        out += self.c.compress(framed)
        if self.finish_each:
            out += self.c.flush(zlib.Z_FINISH)
            self.c = None
        else:
            out += self.c.flush(zlib.Z_SYNC_FLUSH)
        return bytes(out)

    def data(self, payload):
        return self.encode(self.frame(payload))

    def close_marker(self, byte):
        return self.encode(b'\x00\x00' + u8(byte))


def parse_first(buf, version):
    """Reads the message that starts a channel from the plain stream.

    Returns (message dict, bytes used) or None when more bytes are needed.
    Raises Malformed for an unknown message type."""
    r = Reader(buf)
    t = r.u8()
    if t is None:
        return None
    if t == MSG_OPEN:
        svc = r.u32()
        n = r.u16()
        host = r.take(n) if n is not None else None
        port = r.u16()
        if port is None:
            return None
        msg = {'type': t, 'kind': 'stream', 'service': svc,
               'host': host.decode('latin-1'), 'port': port}
        if version >= 1:
            addr = r.take(4)
            if addr is None:
                return None
            msg['address'] = ip_text(addr)
        return msg, r.pos
    if t == MSG_LOOKUP:
        m = parse_lookup(buf, version)
        if m is None:
            return None
        return m
    if t == MSG_CONTROL:
        svc = r.u32()
        rtype = r.i32()
        n = r.u16()
        data = r.take(n) if n is not None else None
        if data is None:
            return None
        return {'type': t, 'kind': 'control', 'service': svc,
                'request_type': rtype, 'data': data}, r.pos
    if t == MSG_UDP_OPEN:
        svc = r.u32()
        lport = r.u16()
        if lport is None:
            return None
        return {'type': t, 'kind': 'udp', 'service': svc,
                'local_port': lport}, r.pos
    raise Malformed('unknown message type %d' % t)


def parse_lookup(buf, version):
    """One lookup message (type 8); query id only from version 3 on."""
    r = Reader(buf)
    t = r.u8()
    if t is None:
        return None
    if t != MSG_LOOKUP:
        raise Malformed('message type %d where a lookup was expected' % t)
    svc = r.u32()
    qid = r.u16() if version >= 3 else None
    n = r.u16()
    name = r.take(n) if n is not None else None
    if name is None:
        return None
    return {'type': t, 'kind': 'lookup', 'service': svc, 'query_id': qid,
            'name': name.decode('latin-1')}, r.pos


def parse_datagram(buf):
    """A datagram the client sends on a UDP channel:
    host length, host, port, data length, data."""
    r = Reader(buf)
    n = r.u16()
    host = r.take(n) if n is not None else None
    port = r.u16() if host is not None else None
    dn = r.u16() if port is not None else None
    data = r.take(dn) if dn is not None else None
    if data is None:
        return None
    return {'host': host.decode('latin-1'), 'port': port, 'data': data}, r.pos


def lookup_answer(version, status, addrs, query_id=None):
    """Answer to one lookup. Addresses are dotted texts."""
    if version == 0:
        return ip_bytes(addrs[0]) if status == 0 and addrs else b'\x00' * 4
    out = u8(status)
    if version >= 3:
        out += u16(query_id or 0)
    if status == 0:
        body = b''.join(ip_bytes(a) for a in addrs)
        out += u16(len(body)) + body
    return out


def control_answer(data):
    return u16(len(data)) + data


def datagram(sender_ip, sender_port, data):
    """A datagram the gateway sends on a UDP channel."""
    return u16(len(data)) + ip_bytes(sender_ip) + u16(sender_port) + data
