"""Key management and ESP peer of the test gateway (the tunnel service, 4).

Written from what the client expects of its peer: the gateway's half of the
key-management messages (300 data, 301 configuration, 302 key exchange, 303
client information) framed with the 20-byte exchange header, and ESP over UDP
with AES-CBC, truncated HMACs and optional LZO or deflate payloads.

Scenario key "kmp" (see KMP.md) chooses the configuration, whether and how ESP
is offered, the inner packet device and the fault knobs. Everything received
and every decision is recorded (gw.record) with "kind" starting "kmp_" or
"esp_". SIGUSR1 makes the ESP side drop UDP, SIGUSR2 ends that.
"""

import hashlib
import hmac
import os
import select
import signal
import socket
import struct
import threading
import time
import zlib

import channel

try:
    import lzo
except ImportError:  # pragma: no cover - installed by scripts/setup
    lzo = None

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DATA, CONNECT, KEYEXCH, INFO = 300, 301, 302, 303
HEADER = 20

DEFAULTS = {
    'ip': '10.200.0.2', 'mask': '255.255.255.0', 'gw': '10.200.0.1',
    'dns': ['10.200.0.53'], 'dns_suffix': 'corp.kyvel.test', 'search_order': 0,
    'monitor_routes': 0, 'override_routes': 0,
    'routes': [['10.201.0.0', '255.255.0.0']], 'exclude_routes': [],
    'wins': [], 'proxy_static': None, 'proxy_pac': None, 'proxy_preserve': False,
    'mtu': 1400,
    'groups': [1, 2, 3, 4, 5, 6],   # configuration groups sent in 301
    'extra_groups': [],             # [[type, hex body]] appended as they stand
    'esp': None,                    # dict of ESP_DEFAULTS keys, or None: SSL only
    'nonce_len': 64,                # fault: a shorter nonce in group 7
    'spi_len': 4,                   # fault: a shorter SPI in group 7
    'drop_udp': False,              # no ESP answered or sent
    'device': 'echo',               # 'echo', 'none' or 'tun:NAME'
    'rekey_after': 0,               # seconds; 0: the SA lifetime (8/6) if any
    'esp_bind': None,               # UDP address; default: the channel's local address
    'withhold_301': False,          # this open never gets its 301
    'drop': None,                   # {'after': EVENT, 'action': ACTION, 'delay': s}: end this channel
    'again': None,                  # {'after': EVENT, 'delay': s, 'set': {knobs}}: another 301 on it
    'later': {},                    # knobs for every service-4 open after the first
    'opens': [],                    # knobs for open n (entry n-1), after 'later'
}

# Moments a drop or a further 301 can follow: the open itself, the 301 sent,
# the client's key exchange taken, its MTU or mode report, its first inner
# packet (a 300 message or an ESP payload other than a keep-alive).
EVENTS = ('open', '301', 'kex', 'mtu', 'mode', 'packet')
DROP_ACTIONS = ('close', 'timeout', 'reset', 'abort', 'close_notify')

ESP_DEFAULTS = {
    'encr': 2, 'auth': 2, 'compr': 0, 'port': 0,
    'lifetime': 0, 'octets': 0, 'replay_window': 32,
    'idle': 5, 'keepalive': 5, 'replay': 1, 'tos': 0,
    'omit': [],                     # SA attributes left out of group 8 (fault)
}

CIPHERS = {0: (0, 0), 2: (16, 16), 5: (32, 16)}           # id -> key size, block size
HMACS = {0: (0, 0, None), 1: (16, 12, hashlib.md5), 2: (20, 12, hashlib.sha1),
         3: (32, 16, hashlib.sha256)}                       # id -> key size, ICV size, digest


# ---------------------------------------------------------------- TLV

def attr(t, value):
    return struct.pack('>HI', t, len(value)) + value


def group(t, attrs):
    body = b''.join(attrs)
    return struct.pack('>HI', t, len(body)) + body


def parse_tlv(b):
    """[(group type, [(attr type, value)])]; ValueError unless the groups and
    attributes tile the bytes exactly."""
    out, off = [], 0
    while off < len(b):
        if len(b) - off < 6:
            raise ValueError('short group header')
        gt, gl = struct.unpack_from('>HI', b, off)
        off += 6
        if gl > len(b) - off:
            raise ValueError('group past the end')
        body, attrs, a = b[off:off + gl], [], 0
        while a < len(body):
            if len(body) - a < 6:
                raise ValueError('short attribute header')
            at, al = struct.unpack_from('>HI', body, a)
            a += 6
            if al > len(body) - a:
                raise ValueError('attribute past its group')
            attrs.append((at, bytes(body[a:a + al])))
            a += al
        out.append((gt, attrs))
        off += gl
    return out


def first(groups, gt, at):
    for g, attrs in groups:
        if g == gt:
            for a, v in attrs:
                if a == at:
                    return v
            return None
    return None


def has_group(groups, gt):
    return any(g == gt for g, _ in groups)


def ip4(dotted):
    return socket.inet_aton(dotted)


def text(s):
    return s.encode() + b'\0'


# ---------------------------------------------------------------- ESP

class Sa:
    """One direction of an ESP association, as the gateway sees it."""

    def __init__(self, spi, esp, keymat):
        self.spi = bytes(spi)
        self.encr, self.auth, self.compr = esp['encr'], esp['auth'], esp['compr']
        ksz, self.block = CIPHERS[self.encr]
        hks, self.icv, self.md = HMACS[self.auth]
        self.key = bytes(keymat[:ksz])
        self.hkey = bytes(keymat[ksz:ksz + hks])
        self.replay = bool(esp['replay'])
        self.seq = 0
        self.seen = set()

    def _cipher(self, iv):
        return Cipher(algorithms.AES(self.key), modes.CBC(iv))

    def _mac(self, data):
        return hmac.new(self.hkey, data, self.md).digest()[:self.icv] if self.md else b''

    def encap(self, payload):
        nh, body = 4, payload
        v = self.block
        if len(payload) > 300 and self.compr:
            c = compress(self.compr, payload)
            if c is not None and len(c) <= len(payload) - v - 10:
                nh, body = 5, c
        if self.block:
            plen = self.block * ((len(body) + 2) // self.block + 1) - len(body) - 2
        else:
            plen = 0
        plain = body + bytes(range(1, plen + 1)) + bytes([plen, nh])
        seq = self.seq if self.replay else 0
        if self.replay:
            self.seq += 1
        iv = os.urandom(v)
        enc = self._cipher(iv).encryptor().update(plain) if v else plain
        pkt = self.spi + struct.pack('>I', seq) + iv + enc
        return pkt + self._mac(pkt), nh

    def decap(self, pkt):
        """(payload, next header, sequence number); ValueError with the reason."""
        v, h = self.block, self.icv
        if len(pkt) < 8 + v + h + 2:
            raise ValueError('short')
        seq = struct.unpack_from('>I', pkt, 4)[0]
        if self.replay and seq in self.seen:
            raise ValueError('replayed')
        body, icv = pkt[:len(pkt) - h], pkt[len(pkt) - h:]
        if h and not hmac.compare_digest(self._mac(body), icv):
            raise ValueError('auth')
        iv, enc = body[8:8 + v], body[8 + v:]
        if v and len(enc) % v:
            raise ValueError('not whole blocks')
        plain = self._cipher(iv).decryptor().update(enc) if v else enc
        plen, nh = plain[-2], plain[-1]
        if plen > len(plain) - 2 or plain[len(plain) - 2 - plen:len(plain) - 2] != bytes(range(1, plen + 1)):
            raise ValueError('padding')
        payload = plain[:len(plain) - 2 - plen]
        if nh == 5:
            payload = decompress(self.compr, payload)
        elif nh != 4:
            raise ValueError('next header %d' % nh)
        if not payload:
            raise ValueError('empty')
        if self.replay:
            self.seen.add(seq)
        return payload, nh, seq


def compress(alg, data):
    if alg == 1 and lzo is not None:
        return lzo.compress(bytes(data), 1, False)
    if alg == 2:
        return zlib.compress(bytes(data), 1)
    return None


def decompress(alg, data):
    try:
        if alg == 1 and lzo is not None:
            return lzo.decompress(bytes(data), False, 65535)
        if alg == 2:
            return zlib.decompress(bytes(data))
    except Exception as e:
        raise ValueError('decompress: %s' % e)
    raise ValueError('compressed packet without compression')


# ---------------------------------------------------------------- inner packets

def checksum(b):
    if len(b) % 2:
        b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def echo_reply(pkt):
    """The answer of a host that answers ICMP echo and echoes UDP, or None."""
    if len(pkt) < 20 or pkt[0] >> 4 != 4:
        return None
    ihl = (pkt[0] & 15) * 4
    proto, src, dst = pkt[9], pkt[12:16], pkt[16:20]
    payload = bytearray(pkt[ihl:])
    if proto == 1 and len(payload) >= 8 and payload[0] == 8:
        payload[0] = 0
        payload[2:4] = b'\0\0'
        payload[2:4] = struct.pack('!H', checksum(bytes(payload)))
    elif proto == 17 and len(payload) >= 8:
        payload[0:2], payload[2:4] = payload[2:4], payload[0:2]
        payload[6:8] = b'\0\0'
    else:
        return None
    hdr = bytearray(pkt[:ihl])
    hdr[8] = 64
    hdr[12:16], hdr[16:20] = dst, src
    hdr[10:12] = b'\0\0'
    hdr[10:12] = struct.pack('!H', checksum(bytes(hdr)))
    return bytes(hdr) + bytes(payload)


_TUN_LOCK = threading.RLock()
_TUN_BY_NAME = {}


class TunDevice:
    """A tun device in the gateway's namespace; its packets go to the client.
    One channel holds a name at a time: a new channel takes it over from the
    last one. Closing wakes the reader and lets go of the device, so the next
    channel can attach it (a descriptor closed under a blocked read would
    keep the device attached)."""

    def __init__(self, name, deliver):
        import fcntl
        self.name = name
        self.deliver = deliver
        self.closed = False
        with _TUN_LOCK:
            old = _TUN_BY_NAME.get(name)
            if old is not None:
                old.close()
            self.fd = os.open('/dev/net/tun', os.O_RDWR | os.O_NONBLOCK)
            ifr = struct.pack('16sH', name.encode(), 0x0001 | 0x1000)  # IFF_TUN | IFF_NO_PI
            try:
                fcntl.ioctl(self.fd, 0x400454ca, ifr)                  # TUNSETIFF
            except OSError:
                os.close(self.fd)
                raise
            _TUN_BY_NAME[name] = self
        self.wake_r, self.wake_w = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                r, _, _ = select.select([self.fd, self.wake_r], [], [])
            except (OSError, ValueError):      # closed from this thread
                return
            if self.wake_r in r:
                return
            try:
                pkt = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            except OSError:
                return
            if pkt:
                self.deliver(pkt)

    def write(self, pkt):
        try:
            os.write(self.fd, pkt)
        except OSError:
            pass

    def close(self):
        with _TUN_LOCK:
            if self.closed:
                return
            self.closed = True
            if _TUN_BY_NAME.get(self.name) is self:
                del _TUN_BY_NAME[self.name]
        os.write(self.wake_w, b'x')
        if threading.current_thread() is not self.thread:
            self.thread.join()
        for fd in (self.fd, self.wake_r, self.wake_w):
            os.close(fd)


# ---------------------------------------------------------------- per-gateway state

class State:
    def __init__(self, gw):
        self.gw = gw
        self.lock = threading.Lock()
        self.overrides = {}
        self.inbound = {}        # SPI bytes -> (handler, Sa)
        self.udp = None
        self.handlers = []
        self.opens = 0

    def config(self, n=1, extra=None):
        """Knobs of the n-th accepted service-4 open (counted over the
        gateway's life), with `extra` on top."""
        sc = getattr(self.gw, 'scenario', None) or {}
        cfg = dict(DEFAULTS)
        cfg.update(sc.get('kmp') or {})
        with self.lock:
            cfg.update(self.overrides)
        layers = []
        if n > 1:
            layers.append(cfg['later'] or {})
        if 0 < n <= len(cfg['opens'] or []):
            layers.append(cfg['opens'][n - 1] or {})
        layers.append(extra or {})
        for over in layers:
            for k, v in over.items():
                if k not in DEFAULTS:
                    raise KeyError('unknown kmp knob %r' % k)
                if k == 'esp' and isinstance(v, dict) and isinstance(cfg['esp'], dict):
                    v = dict(cfg['esp'], **v)
                cfg[k] = v
        if cfg['esp'] is not None:
            esp = dict(ESP_DEFAULTS)
            esp.update(cfg['esp'])
            cfg['esp'] = esp
        for knob in ('drop', 'again'):
            k = cfg[knob]
            if k and k.get('after', 'open') not in EVENTS:
                raise ValueError('kmp %s: unknown event %r' % (knob, k.get('after')))
        if cfg['drop'] and cfg['drop'].get('action', 'close') not in DROP_ACTIONS:
            raise ValueError('kmp drop: unknown action %r' % cfg['drop'].get('action'))
        return cfg

    def next_open(self):
        with self.lock:
            self.opens += 1
            return self.opens

    def udp_socket(self, bind, port):
        with self.lock:
            if self.udp is None:
                # The family of the address it is bound to: a gateway bound
                # to '::' sees its IPv4 clients at IPv4-mapped addresses.
                fam = socket.AF_INET6 if ':' in bind else socket.AF_INET
                s = socket.socket(fam, socket.SOCK_DGRAM)
                # (IP_ options serve the IPv4 peers of either family)
                s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
                s.bind((bind, port))
                self.udp = s
                threading.Thread(target=self._udp_loop, daemon=True).start()
            return self.udp

    def _udp_loop(self):
        s = self.udp
        while True:
            try:
                data, anc, _flags, addr = s.recvmsg(65536, socket.CMSG_SPACE(4))
            except OSError:
                return
            tos = 0
            for level, kind, value in anc:
                if level == socket.IPPROTO_IP and kind == socket.IP_TOS and value:
                    tos = value[0]
            self.gw.record({'kind': 'esp_udp', 'from': '%s:%d' % addr[:2], 'len': len(data), 'tos': tos})
            if self.config()['drop_udp']:
                self.gw.record({'kind': 'esp_dropped', 'len': len(data)})
                continue
            if len(data) < 8:
                continue
            with self.lock:
                entry = self.inbound.get(bytes(data[:4]))
            if entry is None:
                self.gw.record({'kind': 'esp_unknown_spi', 'spi': data[:4].hex()})
                continue
            handler, sa = entry
            if handler is None:
                # Reserved for a key exchange that has not completed: UDP can
                # overtake the client's 302 on the channel.
                self.gw.record({'kind': 'esp_unknown_spi', 'spi': data[:4].hex(), 'reserved': True})
                continue
            handler.esp_in(sa, data, addr, tos)

    def install(self, spi, handler, sa):
        with self.lock:
            self.inbound[bytes(spi)] = (handler, sa)

    def uninstall(self, handler):
        with self.lock:
            for k in [k for k, (h, _) in self.inbound.items() if h is handler]:
                del self.inbound[k]

    def new_spi(self):
        with self.lock:
            while True:
                spi = os.urandom(4)
                if spi not in self.inbound and spi != b'\0\0\0\0':
                    self.inbound[spi] = (None, None)
                    return spi

    def close(self):
        if self.udp is not None:
            try:
                self.udp.close()
            except OSError:
                pass


def state(gw):
    st = getattr(gw, 'kmp_state', None)
    if st is None:
        st = State(gw)
        gw.kmp_state = st
    return st


def control(gw, **knobs):
    """Overrides knobs while the gateway runs (for example drop_udp=True)."""
    st = state(gw)
    with st.lock:
        st.overrides.update(knobs)
    gw.record({'kind': 'kmp_control', 'knobs': knobs})


def live(gw):
    """The handlers whose channel is still open."""
    st = state(gw)
    with st.lock:
        return [h for h in st.handlers if not h.closed]


def send_301(gw, knobs=None):
    """Sends another 301 on every open service-4 channel now, built from that
    open's knobs with `knobs` on top; returns how many were sent."""
    return sum(1 for h in live(gw) if h.send_connect(knobs or {}, why='command'))


def drop(gw, action):
    """Ends every open service-4 channel now the way a drop knob would."""
    if action not in DROP_ACTIONS:
        raise ValueError('unknown drop action %r' % action)
    hs = live(gw)
    for h in hs:
        h.drop(action, why='command')
    return len(hs)


# ---------------------------------------------------------------- the handler

class KmpHandler(channel.Handler):
    PORT = struct.pack('<I', 0x4b)      # the gateway's conversation port (opaque)

    def __init__(self, chan):
        super().__init__(chan)
        self.st = state(chan.gw)
        self.n = self.st.next_open()
        self.cfg = self.st.config(self.n)
        self.fired = set()
        self.timers = []
        self.dropped = False
        self.lock = threading.RLock()
        self.buf = bytearray()
        self.peer_port = b'\0\0\0\0'
        self.mode = 'ssl'
        self.waiting = False
        self.own_spi = self.own_nonce = None
        self.sa_in = self.sa_out = None
        self.client_addr = None
        self.rekeys = 0
        self.rekey_timer = None
        self.device = None
        self.closed = False
        with self.st.lock:
            self.st.handlers.append(self)

    def record(self, kind, **kw):
        kw['kind'] = kind
        self.chan.gw.record(kw)

    # -- outgoing

    def send_msg(self, cmd, body, dst=None):
        hdr = struct.pack('>HHI', 0, 0, cmd) + self.PORT + (self.peer_port if dst is None else dst) + \
            struct.pack('>I', len(body))
        self.chan.send(hdr + body)

    def config_groups(self, c=None):
        c = c or self.cfg
        g = []
        if 1 in c['groups']:
            g.append(group(1, [attr(1, ip4(c['ip'])), attr(2, ip4(c['mask'])), attr(3, ip4(c['gw']))]))
        if 2 in c['groups']:
            a = [attr(1, ip4(d)) for d in c['dns']]
            if c['dns_suffix'] is not None:
                a.append(attr(2, text(c['dns_suffix'])))
            a.append(attr(3, bytes([c['search_order']])))
            g.append(group(2, a))
        if 3 in c['groups']:
            a = [attr(1, bytes([c['monitor_routes']])), attr(2, bytes([c['override_routes']]))]
            a += [attr(3, ip4(r[0]) + ip4(r[1])) for r in c['routes']]
            a += [attr(4, ip4(r[0]) + ip4(r[1])) for r in c['exclude_routes']]
            g.append(group(3, a))
        if 4 in c['groups'] and c['wins']:
            g.append(group(4, [attr(1, ip4(w)) for w in c['wins']]))
        if 5 in c['groups']:
            a = []
            if c['proxy_static']:
                a.append(attr(1, text(c['proxy_static'])))
            if c['proxy_pac']:
                a.append(attr(2, text(c['proxy_pac'])))
            if c['proxy_preserve']:
                a.append(attr(3, b'\1'))
            if a:
                g.append(group(5, a))
        if 6 in c['groups']:
            g.append(group(6, [attr(2, struct.pack('>I', c['mtu']))]))
        for t, hexbody in c['extra_groups']:
            body = bytes.fromhex(hexbody)
            g.append(struct.pack('>HI', t, len(body)) + body)
        return g

    def sa_group(self, e=None):
        e = e or self.cfg['esp']
        vals = {1: bytes([e['encr']]), 2: bytes([e['auth']]), 3: bytes([e['compr']]),
                4: struct.pack('>H', self.udp_port), 5: struct.pack('>I', e['octets']),
                6: struct.pack('>I', e['lifetime']), 7: struct.pack('>I', e['replay_window']),
                8: struct.pack('>I', e['idle']), 9: struct.pack('>I', e['keepalive']),
                10: struct.pack('>I', e['replay']), 11: struct.pack('>I', e['tos'])}
        return group(8, [attr(k, v) for k, v in sorted(vals.items()) if k not in e['omit']])

    def key_group(self, c=None):
        c = c or self.cfg
        self.own_spi = self.st.new_spi()
        self.own_nonce = os.urandom(64)
        return group(7, [attr(1, self.own_spi[:c['spi_len']]),
                         attr(2, self.own_nonce[:c['nonce_len']])])

    def on_open(self):
        dev = self.cfg['device']
        if dev.startswith('tun:'):
            self.device = TunDevice(dev[4:], self.to_client)
        rec = self.chan.conn.rec
        self.record('kmp_open', n=self.n, conn=rec.id, qsid=rec.qsid, withhold=bool(self.cfg['withhold_301']),
                    drop=self.cfg['drop'], again=self.cfg['again'])
        self.event('open')
        if self.cfg['withhold_301']:
            self.record('kmp_withheld', n=self.n)
            return
        # The first message opens the client's conversation: destination 0.
        self.send_connect(None, why='open')

    def send_connect(self, extra, why):
        """A 301 from this open's knobs (with `extra` on top for a later one)."""
        with self.lock:
            if self.closed or self.dropped:
                return False
            c = self.cfg if extra is None else self.st.config(self.n, extra)
            if c['esp'] is not None and self.waiting:
                # A key exchange is open: the gateway builds no 301 meanwhile.
                self.record('kmp_301_refused', n=self.n, why=why)
                return False
            groups = self.config_groups(c)
            config = b''.join(groups)
            if c['esp'] is not None:
                bind = c['esp_bind'] or self.chan.conn.sock.getsockname()[0]
                udp = self.st.udp_socket(bind, c['esp']['port'])
                self.udp_port = udp.getsockname()[1]
                groups += [self.sa_group(c['esp']), self.key_group(c)]
                self.waiting = True
            body = b''.join(groups)
            first_one = extra is None
            self.record('kmp_sent', type=CONNECT, esp=c['esp'] is not None, len=len(body), n=self.n,
                        why=why, groups=[g for g, _ in parse_tlv(body)], config=config.hex())
            self.send_msg(CONNECT, body, dst=b'\0\0\0\0' if first_one else None)
        self.event('301')
        return True

    # -- knob-driven drops and later 301s

    def event(self, name):
        for knob in ('again', 'drop'):   # a further 301 goes out before a drop
            k = self.cfg[knob]
            if not k or k.get('after', 'open') != name or knob in self.fired:
                continue
            self.fired.add(knob)
            if knob == 'drop':
                fn = (lambda k=k: self.drop(k.get('action', 'close'), why=name))
            else:
                fn = (lambda k=k: self.send_connect(k.get('set') or {}, why=name))
            delay = k.get('delay') or 0
            if delay:
                t = threading.Timer(delay, fn)
                t.daemon = True
                self.timers.append(t)
                t.start()
            else:
                fn()

    def drop(self, action, why):
        """Ends this channel: close or time-out marker, reset, abort (TCP close
        without close_notify) or close_notify alone. Queued writes go first."""
        if self.closed or self.dropped:
            return
        self.dropped = True
        chan, conn = self.chan, self.chan.conn
        self.record('kmp_drop', n=self.n, action=action, why=why)
        if action in ('close', 'timeout'):
            conn.call(lambda: chan._gw_close(action == 'timeout'))
        elif action in ('reset', 'abort', 'close_notify'):
            conn.call(lambda: conn.queue_action(action))
        else:
            self.record('kmp_drop_unknown', action=action)

    # -- incoming on the channel

    def on_data(self, data):
        with self.lock:
            self.buf += data
            while len(self.buf) >= HEADER:
                cmd, = struct.unpack_from('>I', self.buf, 4)
                src, dst = bytes(self.buf[8:12]), bytes(self.buf[12:16])
                ln, = struct.unpack_from('>I', self.buf, 16)
                if len(self.buf) < HEADER + ln:
                    break
                body = bytes(self.buf[HEADER:HEADER + ln])
                del self.buf[:HEADER + ln]
                self.message(cmd, src, dst, body)

    def message(self, cmd, src, dst, body):
        if src != b'\0\0\0\0':
            self.peer_port = src
        if cmd == DATA:
            self.record('kmp_data', len=len(body), dst=dst.hex())
            self.from_client(body)
            self.event('packet')
            return
        try:
            groups = parse_tlv(body)
        except ValueError as e:
            self.record('kmp_invalid', type=cmd, reason=str(e))
            return
        rec = {'type': cmd, 'src': src.hex(), 'dst': dst.hex(),
               'groups': {str(g): {str(a): v.hex() for a, v in attrs} for g, attrs in groups}}
        self.record('kmp_msg', **rec)
        if cmd in (KEYEXCH, CONNECT):
            self.key_exchange(groups)
        elif cmd == INFO:
            mode = first(groups, 6, 1)
            if mode is not None:
                if mode[:1] == b'\1':
                    self.mode = 'esp'
                    self.record('kmp_mode', mode='esp')
                else:
                    self.mode = 'ssl'
                    self.release_esp()
                    self.record('kmp_mode', mode='ssl')
                self.event('mode')
            else:
                mtu = first(groups, 6, 2)
                self.record('kmp_mtu', mtu=struct.unpack('>I', mtu[:4])[0] if mtu and len(mtu) >= 4 else None)
                self.event('mtu')
        else:
            self.record('kmp_invalid_type', type=cmd)
            self.chan.close()

    def key_exchange(self, groups):
        if not self.waiting:
            self.record('kmp_unexpected_kex')
            return
        spi, nonce = first(groups, 7, 1), first(groups, 7, 2)
        if spi is None or nonce is None:
            self.record('kmp_kex_invalid', reason='missing group 7 attribute')
            self.waiting = False
            return
        if len(nonce) != 64 or len(spi) < 4:
            self.record('kmp_kex_invalid', reason='nonce %d spi %d' % (len(nonce), len(spi)))
            self.waiting = False
            return
        e = self.cfg['esp']
        if e['encr'] not in CIPHERS or e['auth'] not in HMACS:
            self.record('kmp_kex_unsupported', encr=e['encr'], auth=e['auth'])
            self.waiting = False
            return
        self.waiting = False
        self.st.uninstall(self)
        # Each side's nonce keys the SA whose traffic that side receives.
        self.sa_in = Sa(self.own_spi, e, self.own_nonce)
        self.sa_out = Sa(spi[:4], e, nonce)
        self.st.install(self.own_spi, self, self.sa_in)
        self.rekeys += 1
        self.record('kmp_sa_installed', rekeys=self.rekeys, in_spi=self.own_spi.hex(), out_spi=spi[:4].hex())
        after = self.cfg['rekey_after'] or e['lifetime']
        if after:
            self.rekey_timer = threading.Timer(after, self.rekey)
            self.rekey_timer.daemon = True
            self.rekey_timer.start()
        self.event('kex')

    def rekey(self):
        with self.lock:
            if self.closed or self.cfg['esp'] is None:
                return
            self.waiting = True
            body = self.sa_group() + self.key_group()
            self.record('kmp_sent', type=KEYEXCH, rekey=True)
            self.send_msg(KEYEXCH, body)

    def release_esp(self):
        if self.rekey_timer:
            self.rekey_timer.cancel()
        self.st.uninstall(self)
        self.sa_in = self.sa_out = None

    # -- packets

    def from_client(self, pkt):
        if self.device is not None:
            self.device.write(pkt)
        elif self.cfg['device'] == 'echo':
            reply = echo_reply(pkt)
            if reply is not None:
                self.to_client(reply)

    def to_client(self, pkt):
        with self.lock:
            if self.closed:
                return
            if self.mode == 'esp' and self.sa_out is not None and self.client_addr is not None:
                self.esp_out(pkt, tos=pkt[1] if self.cfg['esp']['tos'] and len(pkt) > 1 else 0)
            else:
                self.send_msg(DATA, pkt)

    def esp_out(self, payload, tos=0):
        if self.cfg['drop_udp']:
            return
        data, nh = self.sa_out.encap(payload)
        s = self.st.udp
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, tos)
        s.sendto(data, self.client_addr)
        self.record('esp_out', len=len(data), nh=nh, tos=tos, keepalive=payload == b'\0')

    def esp_in(self, sa, data, addr, tos):
        with self.lock:
            if sa is not self.sa_in:
                self.record('esp_stale_sa')
                return
            try:
                payload, nh, seq = sa.decap(data)
            except ValueError as e:
                self.record('esp_bad', reason=str(e), len=len(data))
                return
            self.client_addr = addr
            keepalive = payload == b'\0'
            self.record('esp_in', len=len(data), nh=nh, seq=seq, tos=tos, keepalive=keepalive,
                        inner=len(payload))
            if keepalive:
                # The gateway never probes; it answers every keep-alive.
                self.esp_out(b'\0')
                return
        self.from_client(payload)
        self.event('packet')

    def on_close(self, how):
        with self.lock:
            self.closed = True
            self.release_esp()
            for t in self.timers:
                t.cancel()
        if self.device is not None:
            self.device.close()
        self.record('kmp_closed', how=how)


def install(gw):
    """Makes this module the tunnel service's handler of gw."""
    channel.register_handler(4, KmpHandler, gw)
    # Run by the gateway's main loop, not in the handler: control() takes locks.
    gw.signal_actions[signal.SIGUSR1] = lambda: control(gw, drop_udp=True)
    gw.signal_actions[signal.SIGUSR2] = lambda: control(gw, drop_udp=False)
