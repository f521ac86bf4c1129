"""Channel side of the test gateway.

The core calls `handle(gw, req)` for every "POST /quve/js?..." request. The
handler answers the HTTP request itself on `req.conn` (a TLS socket), runs
the channel on the calling thread until the connection ends, and returns the
core's TAKEN marker. Scenario knobs are read from the "channel" entry of
`gw.scenario` and from `configure(gw, ...)`; see CHANNEL.md.

Services get a handler from a registry (`register_handler`); the default
echoes stream data and datagrams. Everything received and sent is recorded
per connection and per open, for tests to read with `connections(gw)`,
`channels(gw)`, `snapshot(gw)` and `wait_for(gw, ...)`.
"""

import collections
import hashlib
import json
import logging
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

import channel_wire as wire

log = logging.getLogger('gateway.channel')

SIGNIN_URL = '/quve-na/auth/url_default/welcome.cgi'

DEFAULTS = {
    'status': None,           # None: 200 for a valid cookie, else 302; or an int / a full status line
    'gzip': None,             # None: as the request's Accept-encoding asks; True/False forces
    'version': 4,             # "ZRP-Version" value 0-4; None leaves the header out
    'set_cookies': [],        # Set-Cookie values added to a 200 reply
    'reply_headers': [],      # further raw header lines of the reply
    'valid_cookies': None,    # QSID values accepted besides gw.session_valid()
    'open_code': 0,           # int, [codes in turn], or {service: int or [codes]}
    'close_byte': wire.CLOSE_NORMAL,
    'echo': True,             # default handler echoes stream data and datagrams
    'split': False,           # True, or phases ('reply', 'open', 'data', 'close') written a byte at a time
    'split_delay': 0.001,
    'faults': [],             # [{'phase', 'action', 'service', 'seconds', 'delay', 'after_bytes', 'times'}]
    'flood': None,            # {'bytes': n, 'service': 4, 'chunk': 16382}
    'deflate_finish': False,  # end the gateway's deflate stream after every write
    'dns': {},                # name -> [dotted addresses]
    'dns_fail_status': 1,
    'control_reply': {},      # service -> bytes (or hex text); default echoes the request
    'udp_sender': None,       # dotted address datagrams come back from; default: the target
    'timeout_ends_session': True,
    'max_seconds': None,      # hard limit on one connection's life
    'record_data': False,     # also a "channel_data" record per piece of client data
}

RECORD_DATA_MAX = 65536       # bytes of data and sent kept in a "channel_close" record
KEEP_BYTES = 16 << 20         # bytes of data and sent kept in memory per open (all are counted and hashed)

PHASES = ('reply', 'open', 'opened', 'data', 'close')
ACTIONS = ('stall', 'reset', 'abort', 'close_notify', 'close', 'timeout')

_registry = {}
_registry_lock = threading.Lock()


# ---------------------------------------------------------------- handlers

class Handler:
    """Base of a service handler; one instance per open channel.

    Called on the connection's thread. `chan` offers send(), send_datagram(),
    close(timeout=False), abort(), reset() and the records."""

    def __init__(self, chan):
        self.chan = chan

    def on_open(self):
        pass

    def on_data(self, data):
        pass

    def on_datagram(self, host, port, data):
        pass

    def on_close(self, how):
        pass


class EchoHandler(Handler):
    """Default: sends stream data and datagrams back unless "echo" is off."""

    def on_data(self, data):
        if self.chan.config['echo']:
            self.chan.send(data)

    def on_datagram(self, host, port, data):
        if not self.chan.config['echo']:
            return
        sender = self.chan.config['udp_sender'] or _udp_target(self.chan, host)
        self.chan.send_datagram(sender, port, data)


def _udp_target(chan, host):
    name = host[5:] if host.startswith('ovk::') else host
    try:
        socket.inet_aton(name)
        if name.count('.') == 3:
            return name
    except OSError:
        pass
    addrs = chan.config['dns'].get(name)
    return addrs[0] if addrs else '0.0.0.0'


def register_handler(service, factory, gw=None):
    """Makes `factory(chan)` the handler of a service (message service
    number), for every gateway or only for `gw`. None restores the default."""
    if gw is None:
        with _registry_lock:
            if factory is None:
                _registry.pop(service, None)
            else:
                _registry[service] = factory
        return
    st = state(gw)
    with st.lock:
        if factory is None:
            st.handlers.pop(service, None)
        else:
            st.handlers[service] = factory


def _handler_factory(st, service):
    with st.lock:
        f = st.handlers.get(service)
    if f is None:
        with _registry_lock:
            f = _registry.get(service)
    return f or EchoHandler


# ---------------------------------------------------------------- records

class ChannelRecord:
    """One open on a connection, from its open message to its close."""

    def __init__(self, index):
        self.index = index
        self.kind = None              # 'stream', 'lookup', 'control', 'udp'
        self.open = None              # the open message's fields
        self.open_code = None
        self.records = []             # sizes of the client's first records (compressed)
        self.record_count = 0
        self.record_max = 0
        self.data = bytearray()       # service data from the client (the first KEEP_BYTES)
        self.sent = bytearray()       # service data sent to the client (after the open code)
        self.data_len = 0
        self.sent_len = 0
        self._data_hash = hashlib.sha256()
        self._sent_hash = hashlib.sha256()
        self.lookups = []
        self.control = None
        self.datagrams = []
        self.flood_sent = 0
        self.closed_by = None         # 'client', 'gateway', 'timeout', 'refused', 'lost', 'done'
        self.client_close_marker = False
        self.gateway_close_marker = False
        self.t_open = None
        self.t_close = None

    def add_data(self, b):
        self.data_len += len(b)
        self._data_hash.update(b)
        if len(self.data) < KEEP_BYTES:
            self.data += b[:KEEP_BYTES - len(self.data)]

    def add_sent(self, b):
        self.sent_len += len(b)
        self._sent_hash.update(b)
        if len(self.sent) < KEEP_BYTES:
            self.sent += b[:KEEP_BYTES - len(self.sent)]

    def to_dict(self, limit=None):
        return {
            'index': self.index, 'channel_kind': self.kind, 'open': _jsonable(self.open),
            'open_code': self.open_code, 'records': list(self.records),
            'record_count': self.record_count, 'record_max': self.record_max,
            'data': bytes(self.data[:limit]).hex(), 'data_len': self.data_len,
            'data_sha256': self._data_hash.hexdigest(),
            'sent': bytes(self.sent[:limit]).hex(), 'sent_len': self.sent_len,
            'sent_sha256': self._sent_hash.hexdigest(),
            'lookups': _jsonable(self.lookups), 'control': _jsonable(self.control),
            'datagrams': _jsonable(self.datagrams), 'flood_sent': self.flood_sent,
            'closed_by': self.closed_by,
            'client_close_marker': self.client_close_marker,
            'gateway_close_marker': self.gateway_close_marker,
        }


class ConnRecord:
    """One TLS connection: the HTTP exchange and every open it carried."""

    def __init__(self, cid):
        self.id = cid
        self.request_line = None
        self.url_service = None
        self.headers = []
        self.cookie = None
        self.qsid = None
        self.cookie_valid = None
        self.accept_gzip = False
        self.client_version = None
        self.status = None
        self.gzip = None
        self.version = None
        self.client_compressed = None
        self.channels = []
        self.violations = []
        self.end = None
        self.bytes_in = 0
        self.bytes_out = 0
        self.done = False

    @property
    def probe(self):
        return self.url_service == 1 and not self.channels

    def to_dict(self):
        return {
            'id': self.id, 'request_line': self.request_line,
            'url_service': self.url_service, 'headers': self.headers,
            'cookie': self.cookie, 'qsid_present': self.qsid is not None,
            'cookie_valid': self.cookie_valid, 'accept_gzip': self.accept_gzip,
            'client_version': self.client_version, 'status': self.status,
            'gzip': self.gzip, 'version': self.version,
            'client_compressed': self.client_compressed,
            'channels': [c.to_dict() for c in self.channels],
            'violations': list(self.violations), 'end': self.end,
            'bytes_in': self.bytes_in, 'bytes_out': self.bytes_out,
            'done': self.done, 'probe': self.probe,
        }


def _jsonable(v):
    if isinstance(v, (bytes, bytearray)):
        return bytes(v).hex()
    if isinstance(v, dict):
        return {k: _jsonable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_jsonable(x) for x in v]
    return v


class State:
    """Per-gateway channel state, kept on the gateway object."""

    def __init__(self):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.conns = []
        self.live = []
        self.overrides = {}
        self.handlers = {}
        self.fired = collections.Counter()
        self.ended_sessions = set()
        self.stop = threading.Event()
        self.next_id = 1


_states_lock = threading.Lock()


def state(gw):
    with _states_lock:
        st = getattr(gw, 'channel_state', None)
        if st is None:
            st = State()
            gw.channel_state = st
        return st


def configure(gw, **knobs):
    """Overrides scenario knobs for later connections; unknown names fail."""
    for k in knobs:
        if k not in DEFAULTS:
            raise KeyError('unknown channel knob %r' % k)
    st = state(gw)
    with st.lock:
        st.overrides.update(knobs)


def reset(gw):
    """Forgets records, overrides, per-gateway handlers and fault counters."""
    st = state(gw)
    with st.lock:
        st.conns.clear()
        st.overrides.clear()
        st.handlers.clear()
        st.fired.clear()
        st.ended_sessions.clear()


def shutdown(gw):
    """Ends every live channel connection (the gateway is stopping)."""
    st = state(gw)
    st.stop.set()
    with st.lock:
        live = list(st.live)
    for c in live:
        c.post(lambda c=c: c.finish('gateway_stop', 'close_notify'))


def connections(gw):
    st = state(gw)
    with st.lock:
        return list(st.conns)


def channels(gw, service=None, kind=None):
    out = []
    for c in connections(gw):
        for ch in list(c.channels):
            svc = (ch.open or {}).get('service')
            if service is not None and svc != service:
                continue
            if kind is not None and ch.kind != kind:
                continue
            out.append(ch)
    return out


def snapshot(gw):
    """All records as plain JSON-able dicts."""
    st = state(gw)
    with st.lock:
        return [c.to_dict() for c in st.conns]


def snapshot_json(gw):
    return json.dumps(snapshot(gw))


def wait_for(gw, predicate, timeout=10.0):
    """Waits until predicate() is true; returns its last value."""
    st = state(gw)
    end = time.monotonic() + timeout
    with st.lock:
        while True:
            st.lock.release()
            try:
                v = predicate()
            finally:
                st.lock.acquire()
            if v:
                return v
            left = end - time.monotonic()
            if left <= 0:
                return v
            st.changed.wait(min(left, 0.2))


def _notify(st):
    with st.lock:
        st.changed.notify_all()


def control(gw, action, service=None, data=b''):
    """Acts on the live open channels now: 'close', 'timeout', 'send',
    'reset', 'abort', 'close_notify'. Returns how many were reached."""
    st = state(gw)
    with st.lock:
        live = list(st.live)
    n = 0
    for c in live:
        if c.post(lambda c=c: c.live_action(action, service, data)):
            n += 1
    return n


# ---------------------------------------------------------------- helpers

def _scenario(gw):
    sc = getattr(gw, 'scenario', None)
    return sc if isinstance(sc, dict) else {}


def _config(gw, st):
    cfg = dict(DEFAULTS)
    knobs = _scenario(gw).get('channel')
    if knobs:
        cfg.update(knobs)
    with st.lock:
        cfg.update(st.overrides)
    return cfg


def _header_items(req):
    h = getattr(req, 'headers', None)
    if h is None:
        return []
    items = h.items() if callable(getattr(h, 'items', None)) else h
    return [(str(k), str(v)) for k, v in items]


def _header(items, name):
    name = name.lower()
    for k, v in items:
        if k.lower() == name:
            return v
    return None


def _qsid(cookie_header, req):
    """The first QSID item of the Cookie header; the client's cookie text
    also carries attributes ("path=/", "secure"), so items are split by ';'."""
    if cookie_header is not None:
        for item in cookie_header.split(';'):
            name, eq, value = item.partition('=')
            if eq and name.strip() == 'QSID':
                return value.strip()
        return None
    cookies = getattr(req, 'cookies', None) or {}
    v = cookies.get('QSID') if hasattr(cookies, 'get') else None
    return v


def _query(req):
    q = getattr(req, 'query', None)
    if q is None:
        target = getattr(req, 'target', '') or ''
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
    out = {}
    for k, v in q.items():
        out[k] = v[0] if isinstance(v, (list, tuple)) and v else v
    return out


def _taken(gw):
    taken = getattr(gw, 'TAKEN', None)
    if taken is None:
        taken = getattr(sys.modules.get(type(gw).__module__), 'TAKEN', None)
    return taken


def _as_bytes(v):
    if isinstance(v, str):
        return bytes.fromhex(v)
    return bytes(v)


REASONS = {200: 'OK', 302: 'Found', 400: 'Bad Request', 403: 'Forbidden',
           404: 'Not Found', 500: 'Internal Server Error', 503: 'Service Unavailable'}


# ---------------------------------------------------------------- one open

class Chan:
    """Handle a service handler gets for its open channel."""

    def __init__(self, conn, rec):
        self.conn = conn
        self.rec = rec
        self.gw = conn.gw
        self.config = conn.cfg
        self.phase = 'await_open'      # then 'open', 'lookup', 'udp', 'done', 'gw_closed', 'ended'
        self.plain = bytearray()
        self.inflater = wire.ClientInflater(conn.rec.client_compressed)
        self.deflater = wire.GatewayDeflater(conn.rec.gzip, header=not conn.gz_header_sent,
                                             finish_each=conn.cfg['deflate_finish'])
        self.handler = None
        self.flood_left = 0
        self.flood_chunk = wire.MAX_RECORD
        self.fired = set()

    @property
    def service(self):
        return (self.rec.open or {}).get('service')

    @property
    def qsid(self):
        return self.conn.rec.qsid

    @property
    def version(self):
        return self.conn.rec.version or 0

    def _emit_wire(self, b, phase):
        if self.deflater.compressed:
            self.conn.gz_header_sent = True
        self.conn.queue_data(b, phase)

    def emit(self, payload, phase='data', service_data=True):
        if self.phase == 'ended' or not payload:
            return
        if service_data:
            self.rec.add_sent(payload)
        self._emit_wire(self.deflater.data(payload), phase)

    # -- public, thread-safe

    def send(self, data):
        """Sends service data to the client."""
        data = bytes(data)
        self.conn.call(lambda: self._send(data))

    def _send(self, data):
        if self.phase in ('open', 'udp', 'lookup'):
            self.emit(data)

    def send_datagram(self, ip, port, data):
        self.send(wire.datagram(ip, port, bytes(data)))

    def close(self, timeout=False):
        """The gateway's close marker; with timeout the session time-out one."""
        self.conn.call(lambda: self._gw_close(timeout))

    def abort(self):
        """Ends the TLS connection without close_notify."""
        self.conn.call(lambda: self.conn.finish('gateway_abort', 'abort'))

    def reset(self):
        """Ends the TCP connection with a reset."""
        self.conn.call(lambda: self.conn.finish('gateway_reset', 'reset'))

    # -- loop side

    def _gw_close(self, timeout):
        if self.phase not in ('open', 'udp', 'lookup', 'done'):
            return
        byte = wire.CLOSE_SESSION_TIMEOUT if timeout else self.config['close_byte']
        self._emit_wire(self.deflater.close_marker(byte), 'close')
        self.rec.gateway_close_marker = True
        self.flood_left = 0
        if timeout:
            self.rec.closed_by = 'timeout'
            self.conn.session_timed_out()
        self.phase = 'gw_closed'
        _notify(self.conn.st)


# ---------------------------------------------------------------- one TLS connection

class _Out:
    __slots__ = ('kind', 'data', 'off', 'split', 'until', 'action')

    def __init__(self, kind, data=b'', split=False, until=None, action=None):
        self.kind = kind
        self.data = data
        self.off = 0
        self.split = split
        self.until = until
        self.action = action


class Conn:
    def __init__(self, gw, req, st, cfg):
        self.gw = gw
        self.req = req
        self.st = st
        self.cfg = cfg
        self.sock = req.conn
        self.out = collections.deque()
        self.calls = collections.deque()
        self.calls_lock = threading.Lock()
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)
        self.timers = []
        self.splitter = wire.RecordSplitter()
        self.chan = None
        self.gz_header_sent = False
        self.finished = False
        self.next_send = 0.0
        self.thread = threading.current_thread()
        self.started = time.monotonic()
        with st.lock:
            cid = getattr(req, 'conn_id', None)
            self.rec = ConnRecord(st.next_id if cid is None else cid)
            st.next_id += 1
            st.conns.append(self.rec)
            st.live.append(self)
            st.changed.notify_all()

    # -- cross-thread

    def post(self, fn):
        if self.finished:
            return False
        with self.calls_lock:
            self.calls.append(fn)
        try:
            self.wake_w.send(b'\x01')
        except OSError:
            pass
        return True

    def call(self, fn):
        """Runs fn now on the connection's own thread, else queues it."""
        if threading.current_thread() is self.thread:
            if not self.finished:
                fn()
            return True
        return self.post(fn)

    def _run_calls(self):
        try:
            while self.wake_r.recv(256):
                pass
        except OSError:
            pass
        while not self.finished:
            with self.calls_lock:
                if not self.calls:
                    return
                fn = self.calls.popleft()
            fn()

    def live_action(self, action, service, data):
        ch = self.chan
        if action in ('close', 'timeout', 'send'):
            if ch is None or (service is not None and ch.service != service):
                return
            if action == 'send':
                ch._send(_as_bytes(data))
            else:
                ch._gw_close(action == 'timeout')
            return
        if service is not None and (ch is None or ch.service != service):
            return
        self._do_action(action)

    # -- output

    def _split(self, phase):
        s = self.cfg['split']
        if s is True:
            return True
        return bool(s) and phase in s

    def queue_data(self, b, phase):
        if b:
            self.out.append(_Out('data', b, split=self._split(phase)))

    def queue_stall(self, seconds):
        until = None if seconds is None else time.monotonic() + seconds
        self.out.append(_Out('stall', until=until))

    def queue_action(self, action):
        self.out.append(_Out('act', action=action))

    def out_bytes(self):
        return sum(len(o.data) - o.off for o in self.out if o.kind == 'data')

    def _pump(self, now):
        """Writes what the queue allows now; returns the next time to look."""
        while self.out and not self.finished:
            o = self.out[0]
            if o.kind == 'stall':
                if o.until is None:
                    return None
                if now < o.until:
                    return o.until
                self.out.popleft()
                continue
            if o.kind == 'act':
                self.out.popleft()
                self._do_action(o.action)
                continue
            if now < self.next_send:
                return self.next_send
            step = 1 if o.split else 16384
            chunk = o.data[o.off:o.off + step]
            try:
                n = self.sock.send(chunk)
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                return 'write'
            except OSError as e:
                self.finish(_end_name(e), None)
                return None
            o.off += n
            self.rec.bytes_out += n
            if o.off >= len(o.data):
                self.out.popleft()
            if o.split:
                self.next_send = now + self.cfg['split_delay']
                return self.next_send
        return None

    # -- faults

    def faults(self, phase, service, chan=None):
        """Applies the faults configured for a phase; True when one ended the connection."""
        for f in self.cfg['faults'] or []:
            if f.get('phase') != phase:
                continue
            if f.get('service') is not None and f.get('service') != service:
                continue
            key = json.dumps(f, sort_keys=True, default=str)
            if phase == 'data':
                # once per channel, when enough data has come in
                if key in chan.fired or chan.rec.data_len < f.get('after_bytes', 1):
                    continue
                chan.fired.add(key)
            with self.st.lock:
                times = f.get('times')
                if times is not None and self.st.fired[key] >= times:
                    continue
                self.st.fired[key] += 1
            self._apply(f, chan)
            if self.finished:
                return True
        return False

    def _apply(self, f, chan):
        action = f.get('action')
        log.info('conn %d: fault %s at %s', self.rec.id, action, f.get('phase'))
        if action == 'stall':
            self.queue_stall(f.get('seconds'))
            return
        delay = f.get('delay')
        if action in ('close', 'timeout'):
            if chan is None:
                return
            fn = (lambda: chan._gw_close(action == 'timeout'))
            if delay:
                self.timers.append((time.monotonic() + delay, fn))
            else:
                fn()
            return
        if action in ('reset', 'abort', 'close_notify'):
            if delay:
                self.timers.append((time.monotonic() + delay, lambda: self.queue_action(action)))
            else:
                self.queue_action(action)
            return
        self.violation('unknown fault action %r' % action)

    def _do_action(self, action):
        names = {'reset': 'gateway_reset', 'abort': 'gateway_abort',
                 'close_notify': 'gateway_close_notify'}
        if action in names:
            self.finish(names[action], action)

    # -- input

    def violation(self, text):
        log.warning('conn %s: %s', self.rec.id, text)
        self.rec.violations.append(text)
        self.gw_record('channel_violation', text=text)
        _notify(self.st)

    def gw_record(self, record_kind, **fields):
        """Adds an entry to the core's record (file and memory), when it keeps one."""
        fn = getattr(self.gw, 'record', None)
        if callable(fn):
            entry = _jsonable(fields)
            entry.update(kind=record_kind, conn=self.rec.id)
            fn(entry)

    def _read(self):
        if not self.pending():
            # Python's TLS read reports a reset as an EOF, and with
            # OP_IGNORE_UNEXPECTED_EOF (Debian's default) a bare EOF as a
            # clean end: look at the TCP socket first to tell them apart.
            try:
                if socket.socket.recv(self.sock, 1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b'':
                    self._lost('client_eof')
                    return
            except ConnectionResetError:
                self._lost('client_reset')
                return
            except OSError:
                pass
        while not self.finished:
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                return
            except OSError as e:
                self._lost(_end_name(e))
                return
            if not data:
                self.finish('client_close_notify', 'close_notify')
                return
            self.rec.bytes_in += len(data)
            self._on_bytes(data)
            _notify(self.st)

    def _lost(self, how):
        self.finish(how, None)

    def _on_bytes(self, data):
        for rec in self.splitter.feed(data):
            if self.finished:
                return
            if not rec:
                self._client_close()
            else:
                self._record(rec)

    def _new_chan(self):
        rec = ChannelRecord(len(self.rec.channels))
        rec.t_open = time.time()
        self.rec.channels.append(rec)
        self.chan = Chan(self, rec)
        return self.chan

    def _record(self, payload):
        ch = self.chan or self._new_chan()
        r = ch.rec
        r.record_count += 1
        r.record_max = max(r.record_max, len(payload))
        if len(r.records) < 4096:
            r.records.append(len(payload))
        if len(payload) > wire.MAX_RECORD:
            self.violation('record of %d bytes' % len(payload))
        try:
            plain = ch.inflater.feed(payload)
        except zlib.error as e:
            self.violation('inflate failed: %s' % e)
            self.finish('gateway_abort', 'abort')
            return
        if ch.inflater.stream_ends:
            self.violation('client ended its deflate stream')
            ch.inflater.stream_ends = 0
        ch.plain += plain
        self._parse(ch)

    def _parse(self, ch):
        while ch.plain and not self.finished and self.chan is ch:
            if ch.phase == 'await_open':
                try:
                    got = wire.parse_first(ch.plain, ch.version)
                except wire.Malformed as e:
                    self.violation(str(e))
                    self.finish('gateway_abort', 'close_notify')
                    return
                if got is None:
                    return
                msg, used = got
                del ch.plain[:used]
                self._on_open(ch, msg)
            elif ch.phase == 'open':
                data = bytes(ch.plain)
                ch.plain.clear()
                ch.rec.add_data(data)
                if self.cfg['record_data']:
                    self.gw_record('channel_data', index=ch.rec.index, data=data)
                if self.faults('data', ch.service, ch):
                    return
                ch.handler.on_data(data)
            elif ch.phase == 'lookup':
                try:
                    got = wire.parse_lookup(ch.plain, ch.version)
                except wire.Malformed as e:
                    self.violation(str(e))
                    self.finish('gateway_abort', 'close_notify')
                    return
                if got is None:
                    return
                msg, used = got
                del ch.plain[:used]
                self._answer_lookup(ch, msg)
            elif ch.phase == 'udp':
                got = wire.parse_datagram(ch.plain)
                if got is None:
                    return
                d, used = got
                del ch.plain[:used]
                ch.rec.datagrams.append(d)
                ch.rec.add_data(d['data'])
                ch.handler.on_datagram(d['host'], d['port'], d['data'])
            elif ch.phase == 'gw_closed':
                ch.rec.add_data(bytes(ch.plain))
                ch.plain.clear()
            else:
                self.violation('%d bytes after the channel was answered' % len(ch.plain))
                ch.plain.clear()

    def _open_code(self, service):
        # Read at each open, so that a live change reaches a connection that
        # carries several opens.
        v = _config(self.gw, self.st)['open_code']
        if isinstance(v, dict):
            v = v.get(service, v.get(str(service), v.get('default', 0)))
        if isinstance(v, (list, tuple)):
            with self.st.lock:
                key = 'open_code:%s' % json.dumps(list(v))
                i = self.st.fired[key]
                self.st.fired[key] += 1
            return v[min(i, len(v) - 1)] if v else 0
        return int(v)

    def _on_open(self, ch, msg):
        ch.rec.open = msg
        ch.rec.kind = msg['kind']
        svc = msg['service']
        if msg['kind'] == 'stream' and svc != self.rec.url_service:
            self.violation('open message for service %d on a channel for %d' % (svc, self.rec.url_service))
        code = self._open_code(svc)
        ch.rec.open_code = code
        self.gw_record('channel_open', index=ch.rec.index, open=msg, code=code)
        if self.faults('open', svc, ch):
            return
        ch.emit(bytes([code]), 'open', service_data=False)
        _notify(self.st)
        if code != wire.OPEN_OK:
            ch.rec.closed_by = 'refused'
            self._end_chan(ch, 'refused')
            return
        kind = msg['kind']
        if kind == 'lookup':
            ch.phase = 'lookup' if ch.version >= 3 else 'done'
            self._answer_lookup(ch, msg)
        elif kind == 'control':
            ch.phase = 'done'
            ch.rec.control = {'service': svc, 'request_type': msg['request_type'],
                              'data': msg['data']}
            reply = self._control_reply(ch, msg)
            ch.rec.control['reply'] = reply
            ch.emit(wire.control_answer(reply))
        else:
            ch.phase = 'udp' if kind == 'udp' else 'open'
            ch.handler = _handler_factory(self.st, svc)(ch)
            ch.handler.on_open()
            fl = self.cfg['flood']
            if fl and fl.get('service', svc) == svc:
                ch.flood_left = int(fl.get('bytes', 0))
                ch.flood_chunk = max(1, min(int(fl.get('chunk', wire.MAX_RECORD)), 65535))
            self.faults('opened', svc, ch)

    def _answer_lookup(self, ch, msg):
        name = msg['name']
        addrs = list(self.cfg['dns'].get(name, []))
        status = 0 if addrs else int(self.cfg['dns_fail_status'])
        if ch.version == 0:
            addrs = addrs[:1]
        ch.rec.lookups.append({'name': name, 'query_id': msg['query_id'],
                               'status': status, 'addrs': addrs})
        ch.emit(wire.lookup_answer(ch.version, status, addrs, msg['query_id']))

    def _control_reply(self, ch, msg):
        fn = _control_fn(self.st, msg['service'])
        if fn is not None:
            return bytes(fn(ch, msg['request_type'], msg['data']))[:65535]
        r = self.cfg['control_reply']
        v = r.get(msg['service'], r.get(str(msg['service'])))
        return _as_bytes(v)[:65535] if v is not None else msg['data']

    def _client_close(self):
        ch = self.chan
        if ch is None:
            self.violation('close marker outside a channel')
            return
        ch.rec.client_close_marker = True
        if ch.phase == 'gw_closed':
            if ch.rec.closed_by is None:
                ch.rec.closed_by = 'gateway'
            self._end_chan(ch, ch.rec.closed_by)
            return
        if ch.phase == 'await_open':
            self.violation('close marker before an open message')
        if ch.rec.closed_by is None:
            ch.rec.closed_by = 'client'
        if self.faults('close', ch.service, ch):
            return
        ch._emit_wire(ch.deflater.close_marker(self.cfg['close_byte']), 'close')
        ch.rec.gateway_close_marker = True
        self._end_chan(ch, 'client')

    def _end_chan(self, ch, how):
        if ch.phase == 'ended':
            return
        ch.phase = 'ended'
        ch.flood_left = 0
        ch.rec.t_close = time.time()
        if self.chan is ch:
            self.chan = None
        if ch.plain:
            self.violation('%d unread bytes at the end of a channel' % len(ch.plain))
        if ch.handler is not None:
            try:
                ch.handler.on_close(how)
            except Exception:
                log.exception('handler on_close')
        self.gw_record('channel_close', **ch.rec.to_dict(RECORD_DATA_MAX))
        _notify(self.st)

    def session_timed_out(self):
        if not self.cfg['timeout_ends_session'] or self.rec.qsid is None:
            return
        with self.st.lock:
            self.st.ended_sessions.add(self.rec.qsid)
        end = getattr(self.gw, 'end_session', None)
        if callable(end):
            end(self.rec.qsid, 'timeout')

    # -- flood

    def _flood(self):
        ch = self.chan
        if ch is None or ch.flood_left <= 0 or ch.phase != 'open':
            return
        while ch.flood_left > 0 and self.out_bytes() < 262144:
            n = min(ch.flood_chunk, ch.flood_left)
            off = ch.rec.flood_sent & 0xFF
            ch.emit(_PATTERN[off:off + n])
            ch.rec.flood_sent += n
            ch.flood_left -= n

    # -- life

    def finish(self, how, action):
        """Ends the connection: action None (the peer went), 'close_notify',
        'abort' (no close_notify) or 'reset'."""
        if self.finished:
            return
        self.finished = True
        self.rec.end = how
        s = self.sock
        try:
            if action == 'reset':
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            elif action == 'abort':
                socket.socket.shutdown(s, socket.SHUT_RDWR)
            elif action == 'close_notify' and hasattr(s, 'unwrap'):
                s.settimeout(1.0)
                try:
                    s.unwrap()
                except (OSError, ValueError):
                    pass
        except OSError:
            pass
        _close_conn(self.req, s)
        ch = self.chan
        if ch is not None:
            if ch.rec.closed_by is None:
                ch.rec.closed_by = 'lost'
            self._end_chan(ch, 'lost')

    def _serve_reply(self):
        req, cfg, rec = self.req, self.cfg, self.rec
        items = _header_items(req)
        rec.headers = items
        rec.request_line = '%s %s' % (getattr(req, 'method', ''), getattr(req, 'target', ''))
        q = _query(req)
        method = getattr(req, 'method', 'POST')
        try:
            svc = int(q.get('svc'))
            prot_ok = q.get('prot') == '1'
        except (TypeError, ValueError):
            svc, prot_ok = None, False
        rec.url_service = svc
        rec.cookie = _header(items, 'Cookie')
        rec.qsid = _qsid(rec.cookie, req)
        ae = _header(items, 'Accept-encoding') or ''
        rec.accept_gzip = 'gzip' in ae.lower()
        try:
            rec.client_version = int((_header(items, 'ZRP-Version') or '').strip())
        except ValueError:
            rec.client_version = None
        if method != 'POST' or not prot_ok or svc is None or not 0 <= svc <= 255:
            self.violation('bad channel request %r' % rec.request_line)
            return self._status_only(400)
        self._check_request(items)
        rec.cookie_valid = self._cookie_valid(rec.qsid)
        status = cfg['status']
        if status is None:
            status = 200 if rec.cookie_valid else 302
        if status != 200:
            return self._status_only(status)
        gz = cfg['gzip']
        rec.gzip = rec.accept_gzip if gz is None else bool(gz)
        ver = cfg['version']
        rec.version = 0 if ver is None else int(ver)
        rec.client_compressed = rec.gzip or rec.version < 2
        rec.status = 200
        lines = ['HTTP/1.1 200 OK', 'Content-Type: application/octet-stream']
        if ver is not None:
            lines.append('ZRP-Version: %d' % ver)
        if rec.gzip:
            lines.append('Content-Encoding: gzip')
        for c in cfg['set_cookies']:
            lines.append('Set-Cookie: %s' % c)
        lines.extend(cfg['reply_headers'])
        self._record_reply()
        if self.faults('reply', svc):
            return False
        self.queue_data(('\r\n'.join(lines) + '\r\n\r\n').encode('latin-1'), 'reply')
        return True

    def _record_reply(self):
        r = self.rec
        self.gw_record('channel_reply', service=r.url_service, status=r.status, gzip=r.gzip,
                       version=r.version, client_compressed=r.client_compressed,
                       cookie_valid=r.cookie_valid, accept_gzip=r.accept_gzip,
                       client_version=r.client_version)

    def _check_request(self, items):
        """Notes where the request head differs from what clients send."""
        names = [k.lower() for k, _ in items]
        want = ['host', 'cookie', 'connection', 'content-length', 'zrp-version']
        if names not in (want, want + ['accept-encoding']):
            self.violation('request headers %s' % names)
        if (_header(items, 'Content-Length') or '').strip() != '256':
            self.violation('Content-Length is not 256')
        if (_header(items, 'Connection') or '').strip() != 'close':
            self.violation('Connection is not close')

    def _status_only(self, status):
        if isinstance(status, str):
            line = status
            try:
                self.rec.status = int(status.split()[1])
            except (IndexError, ValueError):
                self.rec.status = None
        else:
            line = 'HTTP/1.1 %d %s' % (status, REASONS.get(status, 'Error'))
            self.rec.status = status
        lines = [line]
        if self.rec.status == 302:
            lines.append('Location: %s' % SIGNIN_URL)
        lines += ['Content-Length: 0', 'Connection: close']
        self._record_reply()
        if self.faults('reply', self.rec.url_service):
            return False
        self.queue_data(('\r\n'.join(lines) + '\r\n\r\n').encode('latin-1'), 'reply')
        self.queue_action('close_notify')
        return False

    def _cookie_valid(self, qsid):
        if not qsid:
            return False
        with self.st.lock:
            if qsid in self.st.ended_sessions:
                return False
        lst = self.cfg['valid_cookies']
        if lst is not None and qsid in lst:
            return True
        sessions = _scenario(self.gw).get('sessions') or {}
        if not sessions.get('require', True):
            return True
        fn = getattr(self.gw, 'session_valid', None)
        if callable(fn):
            return bool(fn('QSID=' + qsid))
        return False

    def pending(self):
        p = getattr(self.sock, 'pending', None)
        return p() if p is not None else 0

    def _stopping(self):
        return self.st.stop.is_set() or bool(getattr(self.gw, 'stopping', False))

    def run(self):
        try:
            self.sock.setblocking(False)
            if hasattr(self.sock, 'suppress_ragged_eofs'):
                self.sock.suppress_ragged_eofs = False   # record a bare EOF as such
            if self._serve_reply():
                early = bytes(getattr(self.req, 'leftover', b'') or b'')
                if early:
                    self.violation('%d bytes before the reply' % len(early))
                    self._on_bytes(early)
            self._loop()
        except Exception as e:
            log.exception('channel connection %d', self.rec.id)
            self.violation('gateway error: %r' % e)
            self.finish('gateway_error', 'abort')
        finally:
            if not self.finished:
                self.finish('gateway_stop', 'close_notify')
            self.wake_r.close()
            self.wake_w.close()
            r = self.rec
            self.gw_record('channel_end', service=r.url_service, end=r.end, probe=r.probe,
                           channels=len(r.channels), violations=r.violations,
                           bytes_in=r.bytes_in, bytes_out=r.bytes_out)
            with self.st.lock:
                if self in self.st.live:
                    self.st.live.remove(self)
                self.rec.done = True
                self.st.changed.notify_all()

    def _loop(self):
        limit = self.cfg['max_seconds']
        while not self.finished:
            self._run_calls()
            if self.finished:
                break
            now = time.monotonic()
            if self._stopping():
                self.finish('gateway_stop', 'close_notify')
                break
            if limit is not None and now - self.started > limit:
                self.finish('gateway_time_limit', 'close_notify')
                break
            due = [t for t in self.timers if t[0] <= now]
            if due:
                self.timers = [t for t in self.timers if t[0] > now]
                for _, fn in due:
                    fn()
                    if self.finished:
                        break
                continue
            self._flood()
            nxt = self._pump(now)
            if self.finished:
                break
            if self.pending():
                self._read()
                continue
            wait = 0.2
            if isinstance(nxt, float):
                wait = max(0.0, min(wait, nxt - now))
            if self.timers:
                wait = max(0.0, min(wait, min(t[0] for t in self.timers) - now))
            wl = [self.sock] if nxt == 'write' else []
            try:
                r, _, _ = select.select([self.sock, self.wake_r], wl, [], wait)
            except (OSError, ValueError) as e:
                self.finish(_end_name(e), None)
                break
            if self.sock in r:
                self._read()


# Flood data: byte i of the flood is i mod 256.
_PATTERN = bytes(range(256)) * 257

_control_fns = {}


def register_control(service, fn):
    """Makes fn(chan, request_type, data) -> bytes answer service-control
    requests for a service (None restores the default)."""
    with _registry_lock:
        if fn is None:
            _control_fns.pop(service, None)
        else:
            _control_fns[service] = fn


def _control_fn(st, service):
    with _registry_lock:
        return _control_fns.get(service)


def _end_name(e):
    # A TCP close without close_notify; Debian's Python reports it as a
    # plain SSLError, others as SSLEOFError.
    if isinstance(e, ssl.SSLEOFError) or getattr(e, 'reason', None) == 'UNEXPECTED_EOF_WHILE_READING':
        return 'client_eof'
    if isinstance(e, ConnectionResetError):
        return 'client_reset'
    if isinstance(e, BrokenPipeError):
        return 'client_gone'
    return 'error: %s' % e


def _close_conn(req, s):
    # The core may hold file objects on the socket; they keep the descriptor
    # open, which would hide the close (and the reset) from the client.
    for name in ('reader', 'rfile', 'wfile', 'writer'):
        f = getattr(req, name, None)
        if f is not None and hasattr(f, 'close'):
            try:
                f.close()
            except (OSError, ValueError):
                pass
    if getattr(s, '_io_refs', 0) > 0:
        s._io_refs = 0
    try:
        s.close()
    except OSError:
        pass


# ---------------------------------------------------------------- entry

def handle(gw, req):
    """Serves one channel connection on the caller's thread; returns TAKEN."""
    st = state(gw)
    cfg = _config(gw, st)
    Conn(gw, req, st, cfg).run()
    return _taken(gw)
