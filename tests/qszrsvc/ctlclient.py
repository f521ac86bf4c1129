"""An independent client of the tunnel service's control port.

Written from the byte formats alone (20-byte exchange header, TLV groups and
attributes, the control messages); it shares no code with the service. Every
reply is checked byte by byte: header (version and flags 0, command and
length big-endian, the client's port echoed unchanged), groups and attributes
tiling their bodies exactly, integers of their exact width, texts with one
terminating NUL. A check that fails raises ProtocolError.
"""

import socket
import struct
import time

HEADER = 20

# opcodes
OPEN, CLOSE, CONNECT, DISCONNECT, ATTACH, GET_INFO, GET_CFG = 100, 101, 102, 103, 104, 105, 106
OPEN_REPLY, CLOSE_REPLY, CONNECT_REPLY, DISCONNECT_REPLY, ATTACH_REPLY = 107, 108, 109, 110, 111
GET_INFO_REPLY, GET_CFG_REPLY = 112, 113
GET_STORED_VALUE, GET_STORED_VALUE_REPLY, SET_STORED_VALUE, SET_STORED_VALUE_REPLY = 117, 118, 119, 120
SET_LOG_LEVEL, SET_LOG_LEVEL_REPLY, RECONNECT_STARTED = 124, 125, 126

# groups
G_STATUS, G_INFO, G_HANDLE, G_CONNECT, G_OXA_CONN = 200, 201, 202, 203, 11
G_STORED = 0

# statuses and disconnect reasons
SUCCESS, FAILURE, INVALID_PARAM, NOT_CONNECTED, ALREADY_CONNECTED, INVALID_HANDLE = range(6)
REASONS = {0: 'graceful', 1: 'route monitor', 2: 'proxy auth', 3: 'session timeout', 4: 'config failed',
           5: 'server disconnect', 6: 'connect failed', 7: 'connect timed out', 8: 'config changed',
           9: 'invalid cert', 10: 'ipv6 binding', 11: 'ipfw config failed'}

# CONNECT attributes (group 203)
A_OXA_NAME, A_COOKIE, A_PROXY_IS_STATIC, A_PROXY_CONFIG, A_OXA_PROXY, A_PROXY_EXCEPTIONS = 1, 2, 3, 4, 5, 6
A_PROXY_USER, A_PROXY_PASSWD, A_PROXY_DOMAIN, A_CERT_HASH, A_LOGOFF, A_FIPS = 7, 8, 9, 10, 11, 12

# An opaque port of this client: four different bytes, so that a service that
# swapped them instead of echoing them is caught.
OWN_PORT = bytes([0x11, 0x22, 0x33, 0x44])
ZERO = b'\0\0\0\0'


class ProtocolError(AssertionError):
    pass


def check(cond, what):
    if not cond:
        raise ProtocolError(what)


# ---------------------------------------------------------------- TLV

def u32(v):
    return struct.pack('>I', v)


def u16(v):
    return struct.pack('>H', v)


def u8(v):
    return bytes([v])


def text(s):
    return (s.encode() if isinstance(s, str) else bytes(s)) + b'\0'


def attr(t, value):
    return struct.pack('>HI', t, len(value)) + value


def group(t, attrs):
    """attrs: [(type, value bytes)] or already encoded attribute bytes."""
    body = b''.join(a if isinstance(a, (bytes, bytearray)) else attr(*a) for a in attrs)
    return struct.pack('>HI', t, len(body)) + body


def decode(body):
    """[(group type, [(attr type, value)])]; ProtocolError unless the groups
    tile the body and the attributes tile each group exactly."""
    out, off, n = [], 0, len(body)
    while off < n:
        check(n - off >= 6, 'group header cut short at %d of %d' % (off, n))
        gt, gl = struct.unpack_from('>HI', body, off)
        off += 6
        check(gl <= n - off, 'group %d length %d past the end' % (gt, gl))
        end, attrs = off + gl, []
        while off < end:
            check(end - off >= 6, 'attribute header cut short in group %d' % gt)
            at, al = struct.unpack_from('>HI', body, off)
            off += 6
            check(al <= end - off, 'attribute %d/%d length %d past its group' % (gt, at, al))
            attrs.append((at, bytes(body[off:off + al])))
            off += al
        out.append((gt, attrs))
    return out


def get_u32(v, what='u32'):
    check(len(v) == 4, '%s: %d bytes, not 4' % (what, len(v)))
    return struct.unpack('>I', v)[0]


def get_text(v, what='text'):
    check(len(v) >= 1 and v[-1:] == b'\0', '%s: no terminating NUL: %r' % (what, v))
    check(b'\0' not in v[:-1], '%s: NUL inside: %r' % (what, v))
    return v[:-1].decode('utf-8', 'replace')


def only(groups, gt):
    """The single group of a type (ProtocolError if absent or repeated)."""
    found = [a for g, a in groups if g == gt]
    check(len(found) == 1, 'group %d present %d times' % (gt, len(found)))
    return found[0]


def status_group(attrs, what):
    check([a for a, _ in attrs] == [1], '%s: status group holds %r' % (what, [a for a, _ in attrs]))
    return get_u32(attrs[0][1], what + ' status')


# ---------------------------------------------------------------- framing

def frame(cmd, body=b'', src=OWN_PORT, dst=ZERO, version=0, flags=0):
    return struct.pack('>HHI', version, flags, cmd) + bytes(src) + bytes(dst) + struct.pack('>I', len(body)) + body


class Frame:
    __slots__ = ('version', 'flags', 'cmd', 'src', 'dst', 'body')

    def __init__(self, raw):
        self.version, self.flags, self.cmd = struct.unpack_from('>HHI', raw, 0)
        self.src, self.dst = bytes(raw[8:12]), bytes(raw[12:16])
        self.body = bytes(raw[HEADER:])

    def __repr__(self):
        return 'Frame(cmd=%d src=%s dst=%s len=%d)' % (self.cmd, self.src.hex(), self.dst.hex(), len(self.body))


class FrameReader:
    """Splits a byte stream into frames; keeps an incomplete tail."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= HEADER:
            n = struct.unpack_from('>I', self.buf, 16)[0]
            if len(self.buf) < HEADER + n:
                break
            out.append(Frame(bytes(self.buf[:HEADER + n])))
            del self.buf[:HEADER + n]
        return out


# ---------------------------------------------------------------- reply checks

def check_header(f, own=OWN_PORT, peer=None, outside=False):
    """Version and flags 0; the client's port echoed unchanged as destination;
    `outside`: no exchange, source 0; else the source is the session's port
    (`peer` when already known)."""
    check((f.version, f.flags) == (0, 0), 'version/flags %d/%d in %r' % (f.version, f.flags, f))
    check(f.dst == own, 'destination %s, not the client port %s, in %r' % (f.dst.hex(), own.hex(), f))
    if outside:
        check(f.src == ZERO, 'source %s outside any exchange in %r' % (f.src.hex(), f))
    else:
        check(f.src != ZERO, 'source 0 inside an exchange in %r' % f)
        if peer is not None:
            check(f.src == peer, 'source %s, not the session port %s' % (f.src.hex(), peer.hex()))


def parse_status_only(body, what):
    """A reply of group 200 alone: its status."""
    g = decode(body)
    check([t for t, _ in g] == [G_STATUS], '%s: groups %r' % (what, [t for t, _ in g]))
    return status_group(g[0][1], what)


def parse_open_reply(body):
    """(status, handle bytes as sent: 4 bytes in the service's byte order)."""
    g = decode(body)
    check([t for t, _ in g] == [G_STATUS, G_HANDLE], 'OPEN_REPLY groups %r' % [t for t, _ in g])
    st = status_group(g[0][1], 'OPEN_REPLY')
    h = g[1][1]
    check([a for a, _ in h] == [1] and len(h[0][1]) == 4, 'OPEN_REPLY handle group %r' % h)
    return st, h[0][1]


def parse_attach_reply(body):
    """(status, handle or None). A refused ATTACH has no group 202."""
    g = decode(body)
    types = [t for t, _ in g]
    st = status_group(g[0][1], 'ATTACH_REPLY') if types and types[0] == G_STATUS else None
    check(st is not None, 'ATTACH_REPLY groups %r' % types)
    if st != SUCCESS:
        check(types == [G_STATUS], 'refused ATTACH_REPLY carries groups %r' % types)
        return st, None
    check(types == [G_STATUS, G_HANDLE], 'ATTACH_REPLY groups %r' % types)
    h = g[1][1]
    check([a for a, _ in h] == [1], 'ATTACH_REPLY handle group %r' % h)
    return st, get_u32(h[0][1], 'ATTACH_REPLY handle')


def parse_disconnect_reply(body):
    """The disconnect reason (status must be 0)."""
    g = decode(body)
    check([t for t, _ in g] == [G_STATUS, G_CONNECT], 'DISCONNECT_REPLY groups %r' % [t for t, _ in g])
    check(status_group(g[0][1], 'DISCONNECT_REPLY') == SUCCESS, 'DISCONNECT_REPLY status')
    r = g[1][1]
    check([a for a, _ in r] == [1], 'DISCONNECT_REPLY reason group %r' % r)
    return get_u32(r[0][1], 'reason')


CIPHERS = {'NULL', 'BF', 'AES128', 'DES', 'DES3', 'AES256', 'None'}
HMACS = {'NULL', 'MD5', 'SHA1', 'SHA256', 'None'}
COMPRS = {'None', 'LZO', 'Deflate'}
COUNTERS = ('pkts_in', 'pkts_out', 'octets_in', 'octets_out', 'rekeys', 'unknown_spi', 'auth_failures',
            'bad_pkts', 'keepalives_sent', 'keepalive_replies')


def parse_info(body):
    """GET_INFO_REPLY: a dict of the statistics, the order of attributes checked:
    1-10 (u32), then 12 "SSL", 13 "Deflate", 14 "SSL" or 14 "ESP", 12, 13, then 15."""
    g = decode(body)
    check([t for t, _ in g] == [G_STATUS, G_INFO], 'GET_INFO_REPLY groups %r' % [t for t, _ in g])
    check(status_group(g[0][1], 'GET_INFO_REPLY') == SUCCESS, 'GET_INFO_REPLY status')
    attrs = g[1][1]
    order = [a for a, _ in attrs]
    check(order in ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 12, 13, 15]),
          'GET_INFO_REPLY attribute order %r' % order)
    v = dict(attrs)
    info = {name: get_u32(v[i + 1], name) for i, name in enumerate(COUNTERS)}
    for i in (6, 7, 9, 10):
        check(info[COUNTERS[i - 1]] == 0, 'attribute %d is %d, the service sends 0' % (i, info[COUNTERS[i - 1]]))
    info['encr'], info['compr'], info['mode'] = get_text(v[12], 'encr'), get_text(v[13], 'compr'), get_text(v[14], 'mode')
    info['tunnel_status'] = get_u32(v[15], 'tunnel status')
    check(info['tunnel_status'] in (0, 1), 'tunnel status %d' % info['tunnel_status'])
    if info['mode'] == 'SSL':
        check(order[10] == 12 and (info['encr'], info['compr']) == ('SSL', 'Deflate'),
              'SSL mode texts %r %r' % (info['encr'], info['compr']))
    else:
        check(info['mode'] == 'ESP' and order[10] == 14, 'mode %r, order %r' % (info['mode'], order))
        c, _, h = info['encr'].partition('/')
        check(c in CIPHERS and h in HMACS, 'ESP cipher text %r' % info['encr'])
        check(info['compr'] in COMPRS, 'ESP compression text %r' % info['compr'])
    return info


def parse_cfg(body):
    """GET_CFG_REPLY: (status of the first group 200, [(group, raw bytes)] of
    groups 1-6 in the order sent, group 11 as a dict). Checks the layout:
    200 {0}, config groups, 11, 200 {0}; or before a configuration 200 {1} alone."""
    g = decode(body)
    types = [t for t, _ in g]
    if types == [G_STATUS]:
        return status_group(g[0][1], 'GET_CFG_REPLY'), [], None
    check(len(types) >= 3 and types[0] == G_STATUS and types[-1] == G_STATUS and types[-2] == G_OXA_CONN,
          'GET_CFG_REPLY groups %r' % types)
    first, last = status_group(g[0][1], 'GET_CFG_REPLY'), status_group(g[-1][1], 'GET_CFG_REPLY last')
    cfg = types[1:-2]
    check(cfg == sorted(set(cfg)) and all(1 <= t <= 6 for t in cfg), 'GET_CFG_REPLY config groups %r' % cfg)
    check(last == (SUCCESS if 1 in cfg else FAILURE), 'last status %d with groups %r' % (last, cfg))
    raw, off = [], 0
    # the raw bytes of each configuration group, header included
    for t, _ in g:
        n = struct.unpack_from('>I', body, off + 2)[0]
        if 1 <= t <= 6:
            raw.append((t, body[off:off + 6 + n]))
        off += 6 + n
    conn = {}
    for a, v in g[-2][1]:
        check(a in (1, 2, 3) and a not in conn, 'group 11 attribute %d' % a)
        conn[a] = get_text(v, 'group 11/%d' % a)
        check(conn[a] != '', 'group 11/%d sent empty' % a)
    return first, raw, conn


# ---------------------------------------------------------------- the client

class CtlClient:
    """One control connection. Requests are sent on the client's exchange
    (source OWN_PORT) to the session's port once known."""

    def __init__(self, port, host='127.0.0.1', timeout=30.0, own=OWN_PORT, sock=None):
        self.s = sock or socket.create_connection((host, port), timeout=timeout)
        self.s.settimeout(timeout)
        self.timeout = timeout
        self.own = bytes(own)
        self.peer = None          # the session's port
        self.reader = FrameReader()
        self.pending = []
        self.handle = None

    def close_socket(self):
        try:
            self.s.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close_socket()

    # -- raw

    def send_raw(self, data):
        self.s.sendall(data)

    def send(self, cmd, body=b'', dst=None):
        self.send_raw(frame(cmd, body, src=self.own, dst=self.peer if dst is None and self.peer else (dst or ZERO)))

    def recv(self, timeout=None):
        """The next frame; socket.timeout when none comes in time, EOFError at
        the service's close."""
        end = time.monotonic() + (timeout if timeout is not None else self.timeout)
        while not self.pending:
            left = end - time.monotonic()
            if left <= 0:
                raise socket.timeout('no frame within the time')
            self.s.settimeout(left)
            data = self.s.recv(65536)
            if not data:
                check(not self.reader.buf, 'service closed in the middle of a frame')
                raise EOFError('service closed the connection')
            self.pending += self.reader.feed(data)
        return self.pending.pop(0)

    def expect(self, cmd, timeout=None, outside=False, skip=()):
        """The next frame, which must be `cmd` (frames of commands in `skip`
        are passed over and returned in .skipped)."""
        self.skipped = []
        while True:
            f = self.recv(timeout)
            if f.cmd in skip:
                check_header(f, self.own, self.peer)
                self.skipped.append(f)
                continue
            check(f.cmd == cmd, 'expected %d, got %r' % (cmd, f))
            check_header(f, self.own, None if outside else self.peer, outside)
            if not outside and self.peer is None:
                self.peer = f.src
            return f

    def wait_eof(self, timeout=None):
        """The service closes the connection; no further frame may come."""
        try:
            f = self.recv(timeout)
        except EOFError:
            return True
        raise ProtocolError('frame %r where the close was expected' % f)

    # -- requests

    def open(self):
        self.send(OPEN, dst=ZERO)
        f = self.expect(OPEN_REPLY)
        st, h = parse_open_reply(f.body)
        check(st == SUCCESS, 'OPEN_REPLY status %d' % st)
        self.handle_bytes = h
        self.handle = struct.unpack('<I', h)[0]   # the service's own order, little-endian here
        return self.handle

    def attach(self, handle):
        """(status, handle). A refused ATTACH is answered outside any exchange."""
        self.send(ATTACH, group(G_HANDLE, [(1, u32(handle))]), dst=ZERO)
        f = self.recv()
        check(f.cmd == ATTACH_REPLY, 'expected ATTACH_REPLY, got %r' % f)
        st, h = parse_attach_reply(f.body)
        check_header(f, self.own, outside=st != SUCCESS)
        if st == SUCCESS:
            self.peer = f.src
            check(h == handle, 'ATTACH_REPLY handle %#x for %#x' % (h, handle))
            self.handle = h
        return st, h

    def connect(self, oxa, cookie, extra=(), order=None):
        """CONNECT with attributes 1 and 2 and `extra` [(type, value bytes)];
        `order` gives raw attributes instead."""
        attrs = order if order is not None else [(A_OXA_NAME, text(oxa)), (A_COOKIE, text(cookie))] + list(extra)
        self.send(CONNECT, group(G_CONNECT, attrs))

    def disconnect(self):
        self.send(DISCONNECT)

    def close(self):
        """CLOSE; CLOSE_REPLY with status 0, then the service closes the connection."""
        self.send(CLOSE)
        f = self.expect(CLOSE_REPLY)
        check(parse_status_only(f.body, 'CLOSE_REPLY') == SUCCESS, 'CLOSE_REPLY status')
        self.wait_eof()

    def get_info(self):
        self.send(GET_INFO)
        return parse_info(self.expect(GET_INFO_REPLY, skip=(RECONNECT_STARTED,)).body)

    def get_cfg(self):
        self.send(GET_CFG)
        return parse_cfg(self.expect(GET_CFG_REPLY, skip=(RECONNECT_STARTED,)).body)

    def set_log_level(self, level):
        self.send(SET_LOG_LEVEL, group(G_STORED, [(0, u32(level))]))
        return parse_status_only(self.expect(SET_LOG_LEVEL_REPLY).body, 'SET_LOG_LEVEL_REPLY')

    def wait_connect_reply(self, timeout=None):
        f = self.expect(CONNECT_REPLY, timeout)
        check(parse_status_only(f.body, 'CONNECT_REPLY') == SUCCESS, 'CONNECT_REPLY status')
        return f

    def wait_disconnect_reply(self, timeout=None, skip=(RECONNECT_STARTED,)):
        """The reason of DISCONNECT_REPLY, after which the service closes the connection."""
        f = self.expect(DISCONNECT_REPLY, timeout, skip=skip)
        reason = parse_disconnect_reply(f.body)
        self.wait_eof()
        return reason
