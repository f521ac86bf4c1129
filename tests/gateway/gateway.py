#!/usr/bin/python3
"""Test gateway: an HTTPS (or plain HTTP) server that plays the gateway side
of the sign-in pages, session services, log upload and the channel requests,
driven by a scenario, recording every request it gets.

Command line:
    python3 gateway.py --scenario NAME_OR_JSON_FILE [--set KEY=VALUE]...
                       [--port 0] [--bind 127.0.0.1] [--certdir DIR]
                       [--record FILE] [--upload-dir DIR] [--plain]
prints "PORT <n>" when listening and serves until SIGTERM/SIGINT, or until
its standard input (when that is a pipe or socket) reaches end of file.

In-process:
    gw = Gateway("basic", overrides={"login": {"result": "starter"}})
    gw.start(); ... gw.port, gw.requests ...; gw.stop()
"""
import sys

# Sibling modules are imported from the source tree; keep it free of caches.
sys.dont_write_bytecode = True

import argparse
import base64
import copy
import importlib
import itertools
import json
import os
import secrets
import select
import signal
import socket
import ssl
import stat
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

MAX_LINE = 16384
MAX_HEADERS = 200
MAX_BODY = 256 * 1024 * 1024
RECORD_BODY_MAX = 256 * 1024


class _Taken:
    def __repr__(self):
        return "TAKEN"


# A handler answers TAKEN when it took the connection over: the core neither
# writes to it nor closes it afterwards; the handler owns it from then on.
TAKEN = _Taken()


class Headers:
    """Ordered header list with case-insensitive lookup."""

    def __init__(self, items=None):
        self.items = list(items or [])

    def get(self, name, default=None):
        n = name.lower()
        for k, v in self.items:
            if k.lower() == n:
                return v
        return default

    def get_all(self, name):
        n = name.lower()
        return [v for k, v in self.items if k.lower() == n]

    def __contains__(self, name):
        return self.get(name) is not None

    def __getitem__(self, name):
        v = self.get(name)
        if v is None:
            raise KeyError(name)
        return v

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


def parse_cookie_header(value):
    """Cookie header -> dict. The client sends attributes of a cookie as items
    of their own ("QSID=x; path=/; secure; QSPREAUTH=y"); those are skipped."""
    out = {}
    if not value:
        return out
    for item in value.split(";"):
        item = item.strip()
        if "=" not in item:
            continue
        name, val = item.split("=", 1)
        if name.lower() in ("path", "expires", "secure", "domain"):
            continue
        out.setdefault(name, val)
    return out


def _unquote(text):
    raw = urllib.parse.unquote_to_bytes(text)
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")   # one character per byte, still JSON-safe


def parse_query(qs):
    """Query or form text -> dict of first values (percent-decoded, '+' kept;
    UTF-8 when the bytes are, else one character per byte)."""
    out = {}
    for piece in qs.split("&"):
        if not piece:
            continue
        k, _, v = piece.partition("=")
        out.setdefault(_unquote(k), _unquote(v))
    return out


class Request:
    def __init__(self, gw, conn, reader, conn_id, peer):
        self.gw = gw
        self.conn = conn
        self.reader = reader
        self.conn_id = conn_id
        self.peer = peer
        self.method = ""
        self.target = ""
        self.version = ""
        self.path = ""
        self.query_string = ""
        self.query = {}
        self.headers = Headers()
        self.cookies = {}
        self.body = b""
        self.seq = 0
        self.record = None
        self.index_on_conn = 0

    @property
    def form(self):
        return parse_query(self.body.decode("latin-1"))

    @property
    def host(self):
        return self.headers.get("Host", "")

    @property
    def qsid(self):
        return self.cookies.get("QSID")


class Response:
    """An answer. raw, when set, is sent as it stands instead of a built
    response (for broken answers)."""

    def __init__(self, status=200, reason=None, headers=None, body=b"", close=False,
                 raw=None, version="HTTP/1.1"):
        self.status = status
        self.reason = reason
        self.headers = list(headers or [])
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.close = close
        self.raw = raw
        self.version = version

    def add(self, name, value):
        self.headers.append((name, value))
        return self

    def set_cookie(self, name, value, path="/", secure=True, extra=None):
        v = "%s=%s" % (name, value)
        if path is not None:
            v += "; path=%s" % path
        if extra:
            v += "; " + extra
        if secure:
            v += "; secure"
        return self.add("Set-Cookie", v)


REASONS = {200: "OK", 204: "No Content", 302: "Found", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed", 413: "Payload Too Large",
           500: "Internal Server Error", 503: "Service Unavailable"}


def redirect(location, body=b"", **kw):
    r = Response(302, body=body or b"<html><body>Moved</body></html>", **kw)
    if location is not None:
        r.add("Location", location)
    return r


def page(body, status=200, **kw):
    r = Response(status, body=body, **kw)
    r.add("Content-Type", "text/html; charset=utf-8")
    return r


# `browser.report` (true): every HTML page a browser gets reports, once it
# has painted after its load and after each input, what it shows: its path,
# title and "name=length,..." of its text and password fields, recorded as
# kind "shown". It posts to this gateway by its address, not its name, so
# the request carries none of the sign-in's cookies and a client watching
# them sees nothing to act on. A test takes a screenshot once the page says
# it shows what it should.
REPORT_PATH = "/quve-na/shown"
REPORT_SCRIPT = ('<script>(function () {\n'
                 'function fields() {\n'
                 '  return Array.prototype.filter.call(document.querySelectorAll("input"), function (i) {\n'
                 '    return i.name && (i.type === "text" || i.type === "password"); })\n'
                 '    .map(function (i) { return i.name + "=" + i.value.length; }).join(",");\n'
                 '}\n'
                 'function report() { requestAnimationFrame(function () { requestAnimationFrame(function () {\n'
                 '  fetch(%s, {method: "POST", mode: "no-cors", body: JSON.stringify(\n'
                 '    {path: location.pathname, title: document.title, fields: fields()})}).catch(function () {});\n'
                 '}); }); }\n'
                 'window.addEventListener("load", report);\n'
                 'document.addEventListener("input", report);\n'
                 '})();</script>\n')


def with_report(resp, url):
    """Adds the report script to an HTML page."""
    if not any(k.lower() == "content-type" and v.startswith("text/html") for k, v in resp.headers):
        return
    at = resp.body.lower().rfind(b"</body>")
    if at < 0:
        return
    script = (REPORT_SCRIPT % json.dumps(url)).encode()
    resp.body = resp.body[:at] + script + resp.body[at:]


def report_url(req, plain):
    host, port = req.conn.getsockname()[:2]
    if ":" in host:
        host = "[%s]" % host
    return "%s://%s:%d%s" % ("http" if plain else "https", host, port, REPORT_PATH)


def h_shown(gw, req):
    """A page's report of what it shows (browser.report)."""
    try:
        d = json.loads(req.body.decode("utf-8"))
    except ValueError:
        d = {}
    if not isinstance(d, dict):
        d = {}
    req.record["kind"] = "shown"
    for k in ("path", "title", "fields", "presented"):
        req.record["shown_" + k] = str(d.get(k, ""))
    return Response(204)


class Sessions:
    """Session cookies the gateway issued and which of them are valid."""

    def __init__(self, lock):
        self.lock = lock
        self.by_id = {}
        self.preauth = {}
        self.max_age = None

    def issue(self, user="user", realm="", value=None):
        qsid = value or secrets.token_hex(16)
        now = int(time.time())
        with self.lock:
            self.by_id[qsid] = {"user": user, "realm": realm, "first": now, "last": now,
                                "valid": True, "ended": None}
        return qsid

    def get(self, qsid):
        with self.lock:
            return self.by_id.get(qsid)

    def valid(self, qsid):
        with self.lock:
            s = self.by_id.get(qsid)
            if s and s["valid"] and self.max_age is not None and time.time() - s["first"] > self.max_age:
                s["valid"] = False
                s["ended"] = "expired"
            return bool(s and s["valid"])

    def touch(self, qsid):
        with self.lock:
            s = self.by_id.get(qsid)
            if s and s["valid"]:
                s["last"] = int(time.time())

    def end(self, qsid, why="signout"):
        with self.lock:
            s = self.by_id.get(qsid)
            if s and s["valid"]:
                s["valid"] = False
                s["ended"] = why
                return True
            return False

    def end_all(self, why="expired"):
        with self.lock:
            for s in self.by_id.values():
                if s["valid"]:
                    s["valid"] = False
                    s["ended"] = why

    def issue_preauth(self):
        v = secrets.token_hex(16)
        with self.lock:
            self.preauth[v] = True
        return v


class Route:
    def __init__(self, method, prefix, handler, name=None, stream=False):
        self.method = method
        self.prefix = prefix
        self.handler = handler
        self.name = name or getattr(handler, "__name__", "handler")
        self.stream = stream

    def matches(self, method, path):
        return (self.method in (None, "*", method)) and path.startswith(self.prefix)


def _channel_handler(gw, req):
    try:
        mod = importlib.import_module("channel")
    except ImportError as e:
        if getattr(e, "name", None) != "channel":
            raise
        return Response(404, body=b"no channel side\n", close=True)
    return mod.handle(gw, req)


_channel_handler.__name__ = "channel"


def deep_merge(base, over):
    out = copy.deepcopy(base)
    for k, v in over.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = deep_merge(out[k], v)
        else:
            out[k] = copy.deepcopy(v)
    return out


def set_dotted(d, key, value):
    parts = key.split(".")
    cur = d
    for p in parts[:-1]:
        if not isinstance(cur.get(p), dict):
            cur[p] = {}
        cur = cur[p]
    cur[parts[-1]] = value


def parse_set(text):
    """KEY=VALUE with VALUE read as JSON when it parses, else as a string."""
    key, sep, val = text.partition("=")
    if not sep or not key:
        raise ValueError("--set wants KEY=VALUE, got %r" % text)
    try:
        v = json.loads(val)
    except ValueError:
        v = val
    return key, v


def load_scenario(which, overrides=None):
    """A scenario name of the table, a JSON file path, or a dict. A dict or
    file may name "base" (a scenario of the table) that it extends."""
    import scenarios
    if isinstance(which, dict):
        data = copy.deepcopy(which)
    elif isinstance(which, str) and (which.endswith(".json") or os.sep in which) and os.path.exists(which):
        with open(which) as f:
            data = json.load(f)
        data.setdefault("name", os.path.splitext(os.path.basename(which))[0])
    elif isinstance(which, str) and which in scenarios.SCENARIOS:
        data = {"base": which, "name": which}
    else:
        raise ValueError("unknown scenario %r (known: %s)" % (which, ", ".join(sorted(scenarios.SCENARIOS))))
    sc = scenarios.resolve(data)
    if overrides:
        if isinstance(overrides, dict):
            sc = deep_merge(sc, overrides)
        else:
            for k, v in overrides:
                set_dotted(sc, k, v)
    return sc


class Gateway:
    TAKEN = TAKEN
    Response = Response

    def __init__(self, scenario="basic", port=0, bind="127.0.0.1", certdir=None, record=None,
                 plain=False, overrides=None, upload_dir=None, host_names=None, ips=None):
        self.scenario = load_scenario(scenario, overrides)
        self.bind = bind
        self.req_port = port
        self.plain = plain
        self.record_path = record
        self.upload_dir = upload_dir
        self.lock = threading.RLock()
        self.sessions = Sessions(self.lock)
        self.requests = []       # every record, in arrival order
        self.uploads = []        # received log uploads (dicts, "data" holds the bytes)
        self.state = {}          # web-side state (pending sign-ins, counters)
        self.routes = []
        self._record_file = None
        self._seq = itertools.count(1)
        self._conn_ids = itertools.count(1)
        self._conns = {}
        self._stop = threading.Event()
        self._listener = None
        self._thread = None
        self._tmpdir = None
        self.port = None
        self.certdir = certdir
        self._host_names = host_names
        self._ips = ips
        self.ctx = None
        self.fault_hits = {}
        # Signal number -> action that gateway.main runs in its main thread.
        self.signal_actions = {}
        max_age = self.scenario.get("sessions", {}).get("max_age")
        self.sessions.max_age = float(max_age) if max_age is not None else None
        for v in self.scenario.get("sessions", {}).get("preset", []):
            self.sessions.issue(user="preset", realm="", value=v)
        import web
        web.register(self)
        self.add_route("POST", "/quve/js", _channel_handler, name="channel", stream=True)
        self.add_route("POST", REPORT_PATH, h_shown, name="shown")

    # -- routing -------------------------------------------------------------

    def add_route(self, method, prefix, handler, name=None, stream=False, first=False):
        """handler(gw, req) -> Response | TAKEN. A stream route's body is not
        read by the core: the handler reads req.reader itself."""
        r = Route(method, prefix, handler, name, stream)
        self.routes = [x for x in self.routes if (x.method, x.prefix) != (method, prefix)]
        if first:
            self.routes.insert(0, r)
        else:
            self.routes.append(r)
        # longest prefix wins
        self.routes.sort(key=lambda x: -len(x.prefix))
        return r

    def find_route(self, method, path):
        for r in self.routes:
            if r.matches(method, path):
                return r
        return None

    # -- sessions ------------------------------------------------------------

    def session_valid(self, cookie_header):
        """True when the Cookie header (or cookie string) carries a QSID this
        gateway issued and has not ended."""
        qsid = parse_cookie_header(cookie_header or "").get("QSID")
        return bool(qsid) and self.sessions.valid(qsid)

    def issue_session(self, user="user", realm=""):
        return self.sessions.issue(user, realm)

    def end_session(self, qsid, why="signout"):
        return self.sessions.end(qsid, why)

    def end_all_sessions(self, why="expired"):
        self.sessions.end_all(why)

    # -- live commands (a test drives a running gateway) -------------------

    def command(self, line):
        """Runs one command line; records it (kind "command") and returns the
        record. Commands:
          set KEY=VALUE          scenario key by dotted path, for later requests and opens
          channel ACTION [SVC]   close, timeout, send, reset, abort, close_notify on open channels
          kmp drop ACTION        ends every open service-4 channel (see KMP.md)
          kmp 301 [JSON]         another 301 on every open service-4 channel, knobs on top
        """
        words = line.strip().split(None, 2)
        rec = {"kind": "command", "line": line.strip()}
        try:
            if not words:
                raise ValueError("empty command")
            if words[0] == "set" and len(words) >= 2:
                key, value = parse_set(line.strip()[4:].strip())
                with self.lock:
                    set_dotted(self.scenario, key, value)
                rec["result"] = "ok"
            elif words[0] == "channel" and len(words) >= 2:
                import channel
                svc = int(words[2]) if len(words) > 2 else None
                rec["result"] = channel.control(self, words[1], svc)
            elif words[0] == "kmp" and len(words) >= 2:
                import kmp
                if words[1] == "drop" and len(words) == 3:
                    rec["result"] = kmp.drop(self, words[2])
                elif words[1] == "301":
                    knobs = json.loads(words[2]) if len(words) > 2 else {}
                    rec["result"] = kmp.send_301(self, knobs)
                else:
                    raise ValueError("unknown kmp command")
            else:
                raise ValueError("unknown command")
        except (ValueError, KeyError, TypeError) as e:
            rec["error"] = str(e)
        return self.record(rec)

    # -- recording -----------------------------------------------------------

    def record(self, entry):
        """Adds one record (a JSON-able dict) to memory and the record file."""
        entry.setdefault("time", round(time.time(), 6))
        with self.lock:
            if "seq" not in entry:
                entry["seq"] = next(self._seq)
            self.requests.append(entry)
            if self._record_file:
                self._record_file.write(json.dumps(entry, sort_keys=True) + "\n")
                self._record_file.flush()
        return entry

    def find(self, path=None, method=None, kind="request", prefix=None):
        with self.lock:
            out = []
            for r in self.requests:
                if kind and r.get("kind") != kind:
                    continue
                if method and r.get("method") != method:
                    continue
                if path is not None and r.get("path") != path:
                    continue
                if prefix is not None and not r.get("path", "").startswith(prefix):
                    continue
                out.append(r)
            return out

    def wait_for(self, pred, timeout=10.0):
        """Waits until pred(records) is true; returns its value or None."""
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                v = pred(list(self.requests))
            if v:
                return v
            time.sleep(0.02)
        return None

    def _request_record(self, req, route):
        body = req.body
        rec = {"kind": "request", "conn": req.conn_id, "index": req.index_on_conn,
               "method": req.method, "target": req.target, "version": req.version,
               "path": req.path, "query": req.query, "headers": [list(h) for h in req.headers],
               "cookies": req.cookies, "body_len": len(body), "body": None, "body_b64": None,
               "route": route.name if route else None, "status": None}
        if len(body) <= RECORD_BODY_MAX:
            try:
                rec["body"] = body.decode("utf-8")
            except UnicodeDecodeError:
                rec["body_b64"] = base64.b64encode(body).decode()
        rec["seq"] = next(self._seq)
        req.seq = rec["seq"]
        return rec

    # -- server --------------------------------------------------------------

    def _make_context(self):
        if self.plain:
            return None
        if not self.certdir:
            self._tmpdir = tempfile.TemporaryDirectory(prefix="kyvel-gw-pki-")
            self.certdir = self._tmpdir.name
        import pki
        paths = pki.make_pki(self.certdir, self._host_names, self._ips)
        variant = self.scenario.get("tls", {}).get("cert", "server")
        if variant not in paths:
            raise ValueError("unknown certificate variant %r" % variant)
        if self.scenario.get("tls", {}).get("client_cas") is not None:
            import tls_cas
            self.pki = paths
            return tls_cas.Context(paths, variant, self.scenario["tls"])
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        if self.scenario.get("tls", {}).get("max") == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(paths[variant][0], paths[variant][1])
        client = self.scenario.get("tls", {}).get("client_cert", "none")
        if client in ("optional", "required"):
            ctx.load_verify_locations(paths["ca"])
            ctx.verify_mode = ssl.CERT_REQUIRED if client == "required" else ssl.CERT_OPTIONAL

        def on_sni(sock, name, _ctx):
            sock.kyvel_sni = name
        ctx.sni_callback = on_sni
        self.pki = paths
        return ctx

    def start(self):
        self.ctx = self._make_context()
        if self.record_path:
            self._record_file = open(self.record_path, "a", encoding="utf-8")
        fam = socket.AF_INET6 if ":" in self.bind else socket.AF_INET
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.bind, self.req_port))
        s.listen(64)
        self._listener = s
        self._wake_r, self._wake_w = os.pipe()
        self.port = s.getsockname()[1]
        self._thread = threading.Thread(target=self._accept_loop, name="gw-accept", daemon=True)
        self._thread.start()
        if self.scenario.get("kmp") is not None:
            import kmp
            kmp.install(self)
        return self

    def stop(self):
        self._stop.set()
        if getattr(self, "kmp_state", None) is not None:
            self.kmp_state.close()
        if self._listener:
            os.write(self._wake_w, b"x")
            if self._thread:
                self._thread.join(5)
            try:
                self._listener.close()
            except OSError:
                pass
            os.close(self._wake_r)
            os.close(self._wake_w)
            self._listener = None
        with self.lock:
            conns = list(self._conns.values())
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                c.close()
            except OSError:
                pass
        with self.lock:
            if self._record_file:
                self._record_file.close()
                self._record_file = None
        if self._tmpdir:
            self._tmpdir.cleanup()
            self._tmpdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *a):
        self.stop()

    @property
    def stopping(self):
        return self._stop.is_set()

    def sleep(self, seconds):
        """Sleeps unless the gateway stops first; True when it stopped."""
        return self._stop.wait(seconds)

    def _hold(self, sock, cid):
        """tls.hold: the connection waits before its handshake, for `seconds`,
        until a live "set" names another connection (tls.hold={} releases it)
        or until the peer gives up. Records tls_hold when the wait starts and
        tls_hold_end with why it ended ("time", "released", "peer closed").
        True when the handshake is not to go on."""
        hold = self.scenario.get("tls", {}).get("hold") or {}
        if cid != hold.get("conn"):
            return False
        self.record({"kind": "tls_hold", "conn": cid})
        end = time.monotonic() + float(hold.get("seconds", 0))
        watch = select.poll()
        watch.register(sock, select.POLLRDHUP)
        why = "time"
        while not self._stop.is_set():
            left = end - time.monotonic()
            if left <= 0:
                break
            if (self.scenario.get("tls", {}).get("hold") or {}).get("conn") != cid:
                why = "released"
                break
            if watch.poll(min(left, 0.1) * 1000):
                why = "peer closed"
                break
        if self._stop.is_set():
            return True
        self.record({"kind": "tls_hold_end", "conn": cid, "why": why})
        return why == "peer closed"

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                r, _, _ = select.select([self._listener, self._wake_r], [], [])
                if self._wake_r in r:
                    return
                sock, peer = self._listener.accept()
            except (OSError, ValueError):
                if self._stop.is_set():
                    return
                continue
            cid = next(self._conn_ids)
            t = threading.Thread(target=self._serve_conn, args=(sock, peer, cid),
                                 name="gw-conn-%d" % cid, daemon=True)
            t.start()

    def _serve_conn(self, sock, peer, cid):
        with self.lock:
            self._conns[cid] = sock
        taken = False
        try:
            sock.settimeout(float(self.scenario.get("idle_timeout", 60)))
            conn = sock
            tls_info = {}
            if self.ctx is not None:
                if self._hold(sock, cid):
                    return
                try:
                    conn = self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
                    with self.lock:
                        self._conns[cid] = conn
                    conn.do_handshake()
                    tls_info = {"tls_version": conn.version(), "cipher": conn.cipher()[0],
                                "sni": getattr(conn, "kyvel_sni", None)}
                    peer_cert = conn.getpeercert(binary_form=True)
                    if peer_cert:
                        import pki
                        tls_info.update(pki.cert_info(peer_cert))
                except (ssl.SSLError, OSError) as e:
                    err = {"kind": "tls_error", "conn": cid, "error": str(e)}
                    if getattr(conn, "presented", None):
                        err["client_subject"] = conn.presented
                    self.record(err)
                    return
            self.record(dict({"kind": "connection", "conn": cid, "peer": list(peer[:2])}, **tls_info))
            reader = conn.makefile("rb", buffering=65536)
            taken = self._request_loop(conn, reader, peer, cid)
        except (OSError, ssl.SSLError):
            pass
        finally:
            with self.lock:
                c = self._conns.pop(cid, None)
            if not taken and c is not None:
                try:
                    c.close()
                except OSError:
                    pass

    def _read_head(self, reader):
        """Returns (request line, header list) or None at a clean end."""
        line = reader.readline(MAX_LINE + 1)
        while line in (b"\r\n", b"\n"):   # tolerate blank lines between requests
            line = reader.readline(MAX_LINE + 1)
        if not line:
            return None
        if len(line) > MAX_LINE or not line.endswith(b"\n"):
            raise ValueError("request line too long or cut")
        headers = []
        while True:
            h = reader.readline(MAX_LINE + 1)
            if not h:
                raise ValueError("connection ended inside the header block")
            if len(h) > MAX_LINE:
                raise ValueError("header line too long")
            if h in (b"\r\n", b"\n"):
                break
            if len(headers) >= MAX_HEADERS:
                raise ValueError("too many headers")
            text = h.decode("latin-1").rstrip("\r\n")
            name, _, value = text.partition(":")
            headers.append((name.strip(), value.strip()))
        return line.decode("latin-1").rstrip("\r\n"), headers

    def _request_loop(self, conn, reader, peer, cid):
        index = 0
        while not self._stop.is_set():
            try:
                head = self._read_head(reader)
            except ValueError as e:
                self.record({"kind": "bad_request", "conn": cid, "error": str(e)})
                self._send(conn, Response(400, body=b"bad request\n", close=True))
                return False
            if head is None:
                return False
            line, headers = head
            parts = line.split(" ")
            req = Request(self, conn, reader, cid, peer)
            req.index_on_conn = index
            index += 1
            if len(parts) != 3 or not parts[2].startswith("HTTP/"):
                self.record({"kind": "bad_request", "conn": cid, "error": "bad request line",
                             "line": line})
                self._send(conn, Response(400, body=b"bad request\n", close=True))
                return False
            req.method, req.target, req.version = parts
            req.headers = Headers(headers)
            req.cookies = parse_cookie_header(", ".join(req.headers.get_all("Cookie")).replace(", ", "; "))
            tgt = req.target
            if "://" in tgt:
                tgt = "/" + tgt.split("://", 1)[1].partition("/")[2]
            req.path, _, req.query_string = tgt.partition("?")
            req.query = parse_query(req.query_string)
            route = self.find_route(req.method, req.path)
            if not (route and route.stream):
                try:
                    clen = int(req.headers.get("Content-Length", "0") or "0")
                except ValueError:
                    clen = -1
                if clen < 0 or clen > MAX_BODY:
                    self.record({"kind": "bad_request", "conn": cid, "error": "bad Content-Length",
                                 "line": line})
                    self._send(conn, Response(413 if clen > 0 else 400, close=True))
                    return False
                body = reader.read(clen) if clen else b""
                if len(body) < clen:
                    req.body = body
                    rec = self._request_record(req, route)
                    rec["incomplete"] = True
                    self.record(rec)
                    return False
                req.body = body
            rec = self._request_record(req, route)
            req.record = rec
            fault = self._match_fault(req)
            if fault is not None and fault.get("action") == "hold":
                self._hold_answer(req, fault)
                fault = None
            if fault is not None:
                rec["fault"] = fault.get("action")
                self.record(rec)
                done = self._apply_fault(conn, req, fault)
                if done is not None:
                    return done
                continue
            if route is None:
                rec["status"] = 404
                self.record(rec)
                resp = Response(404, body=b"not found\n")
            else:
                if route.stream:
                    self.record(rec)
                try:
                    resp = route.handler(self, req)
                except Exception as e:  # a broken handler must not kill the server
                    import traceback
                    traceback.print_exc()
                    rec["error"] = "%s: %s" % (type(e).__name__, e)
                    resp = Response(500, body=b"handler failed\n", close=True)
                if resp is TAKEN:
                    rec["status"] = "taken"
                    if not route.stream:
                        self.record(rec)
                    return True
                if resp is None:
                    resp = Response(404, body=b"not found\n")
                rec["status"] = resp.status
                if not route.stream:
                    self.record(rec)
            self._finish_response(req, resp)
            if not self._send(conn, resp):
                # the client stopped reading before the answer was out
                self.record({"kind": "response_cut", "conn": cid, "request_seq": req.seq, "path": req.path,
                             "body_len": len(resp.body)})
                return False
            if self._must_close(req, resp):
                return False
        return False

    def _must_close(self, req, resp):
        if resp.close or resp.raw is not None:
            return True
        if not self.scenario.get("keepalive", True):
            return True
        conn_hdr = (req.headers.get("Connection") or "").lower()
        if conn_hdr == "close":
            return True
        if req.version == "HTTP/1.0" and conn_hdr != "keep-alive":
            return True
        return False

    def _finish_response(self, req, resp):
        sc = self.scenario
        drop = sc.get("drop_cookies") or []
        if drop:
            keep = []
            for k, v in resp.headers:
                if k.lower() == "set-cookie" and (drop == "*" or v.split("=", 1)[0] in drop):
                    continue
                keep.append((k, v))
            resp.headers = keep
        if ((sc.get("browser") or {}).get("report") and resp.raw is None
                and "Mozilla" in (req.headers.get("User-Agent") or "")):
            with_report(resp, report_url(req, self.plain))
        if sc.get("answer_version"):
            resp.version = sc["answer_version"]
        if sc.get("no_reason"):
            resp.reason = ""
        if req.record is not None:
            loc = [v for k, v in resp.headers if k.lower() == "location"]
            ck = [v for k, v in resp.headers if k.lower() == "set-cookie"]
            if loc:
                req.record["location"] = loc[0]
            if ck:
                req.record["set_cookies"] = ck

    def _send(self, conn, resp):
        if resp.raw is not None:
            data = resp.raw
        else:
            close = resp.close or not self.scenario.get("keepalive", True)
            reason = resp.reason if resp.reason is not None else REASONS.get(resp.status, "Status")
            lines = ["%s %d %s" % (resp.version, resp.status, reason) if reason != ""
                     else "%s %d" % (resp.version, resp.status)]
            names = {k.lower() for k, _ in resp.headers}
            hdrs = list(resp.headers)
            if "content-length" not in names:
                hdrs.append(("Content-Length", str(len(resp.body))))
            if "connection" not in names:
                hdrs.append(("Connection", "close" if close else "Keep-Alive"))
            for k, v in hdrs:
                lines.append("%s: %s" % (k, v))
            data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + resp.body
        try:
            conn.sendall(data)
            return True
        except OSError:
            return False

    # -- faults --------------------------------------------------------------

    def _match_fault(self, req):
        for i, f in enumerate(self.scenario.get("faults") or []):
            if f.get("method") and f["method"] != req.method:
                continue
            if "path" in f and f["path"] != req.path:
                continue
            if "prefix" in f and not req.path.startswith(f["prefix"]):
                continue
            if "contains" in f and f["contains"] not in req.target:
                continue
            if "unless_basic" in f and (req.headers.get("Authorization") or "") == "Basic " + base64.b64encode(
                    f["unless_basic"].encode()).decode():
                continue
            with self.lock:
                n = self.fault_hits.get(i, 0)
                self.fault_hits[i] = n + 1
            skip = int(f.get("skip", 0))
            if n < skip:
                continue
            if f.get("count") is not None and n - skip >= int(f["count"]):
                continue
            return f
        return None

    def _hold_answer(self, req, f):
        """action "hold": the request is answered as usual once the file
        `release` exists (at most `seconds`, 3600). Records hold_answer when
        the wait starts and hold_answer_end when it ends."""
        release = f.get("release", "")
        self.record({"kind": "hold_answer", "target": req.target, "release": release})
        end = time.monotonic() + float(f.get("seconds", 3600))
        while not os.path.exists(release) and time.monotonic() < end:
            if self.sleep(0.02):
                break
        self.record({"kind": "hold_answer_end", "target": req.target})

    def _apply_fault(self, conn, req, f):
        """Returns True/False (end the loop; True: socket already handled) or
        None to go on with the next request."""
        action = f.get("action", "close")
        if action == "close":
            return False
        if action == "reset":
            try:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass
            return False
        if action == "stall":
            self.sleep(float(f.get("seconds", 3600)))
            return False
        if action == "stall_headers":
            # send part of an answer, then hold the connection
            self._send(conn, Response(raw=b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"))
            self.sleep(float(f.get("seconds", 3600)))
            return False
        if action == "truncate":
            body = f.get("body", "<html>cut").encode()
            self._send(conn, Response(raw=("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"
                                            % (len(body) + 1000)).encode() + body))
            self.sleep(float(f.get("seconds", 0)))
            return False
        if action == "redirect_loop":
            resp = redirect(f.get("location", req.target))
        elif action == "status":
            resp = page(f.get("body", "<html>error</html>"), status=int(f.get("status", 500)))
        elif action == "raw":
            resp = Response(raw=f.get("raw", "").encode("latin-1"))
        else:
            raise ValueError("unknown fault action %r" % action)
        req.record["status"] = resp.status if resp.raw is None else None
        self._finish_response(req, resp)
        if not self._send(conn, resp) or self._must_close(req, resp):
            return False
        return None


def main(argv=None):
    ap = argparse.ArgumentParser(description="kyvel test gateway")
    ap.add_argument("--scenario", default="basic", help="scenario name or JSON file")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="override a scenario key (dotted path; VALUE as JSON or text)")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--certdir", help="test PKI folder (made when missing)")
    ap.add_argument("--host", action="append", help="certificate host name (with a new --certdir)")
    ap.add_argument("--ip", action="append", help="certificate IP address (with a new --certdir)")
    ap.add_argument("--record", help="append a JSON line per request to this file")
    ap.add_argument("--upload-dir", help="store received upload files here")
    ap.add_argument("--plain", action="store_true", help="plain HTTP instead of TLS")
    ap.add_argument("--list", action="store_true", help="list the scenario names and exit")
    a = ap.parse_args(argv)
    if a.list:
        import scenarios
        for n in sorted(scenarios.SCENARIOS):
            print("%-28s %s" % (n, scenarios.SCENARIOS[n].get("description", "")))
        return 0
    try:
        overrides = [parse_set(s) for s in a.set]
        gw = Gateway(a.scenario, port=a.port, bind=a.bind, certdir=a.certdir, record=a.record,
                     plain=a.plain, overrides=overrides, upload_dir=a.upload_dir,
                     host_names=a.host, ips=a.ip)
        gw.start()
    except (ValueError, OSError) as e:
        print("gateway: %s" % e, file=sys.stderr)
        return 2
    # A signal only wakes the main thread: set_wakeup_fd writes its number to
    # a pipe and the Python handler does nothing. A handler that took a lock
    # could land while the main thread holds that lock and wait forever.
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    quit_r, quit_w = os.pipe2(os.O_CLOEXEC)
    signal.set_wakeup_fd(wake_w, warn_on_full_buffer=False)
    stops = {signal.SIGTERM, signal.SIGINT}
    for signo in stops | set(gw.signal_actions):
        signal.signal(signo, lambda *_: None)
    try:
        mode = os.fstat(0).st_mode
        watch_stdin = stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)
    except OSError:
        watch_stdin = False
    reader = None
    if watch_stdin:
        def stdin_watch():
            # Each line is a live command; end of file stops the gateway.
            pending = b""
            try:
                while True:
                    ready, _, _ = select.select([0, quit_r], [], [])
                    if quit_r in ready:
                        return
                    chunk = os.read(0, 65536)
                    if not chunk:
                        break
                    *lines, pending = (pending + chunk).split(b"\n")
                    for line in lines:
                        text = line.decode("utf-8", "replace")
                        if text.strip():
                            gw.command(text + "\n")
                if pending.strip():
                    gw.command(pending.decode("utf-8", "replace"))
            except (OSError, ValueError):
                pass
            os.write(wake_w, b"\0")
        reader = threading.Thread(target=stdin_watch, name="gw-stdin", daemon=True)
        reader.start()
    sys.stdout.write("PORT %d\n" % gw.port)
    sys.stdout.flush()
    running = True
    while running:
        select.select([wake_r], [], [])
        try:
            woken = os.read(wake_r, 256)
        except BlockingIOError:
            continue
        for signo in woken:
            if signo == 0 or signo in stops:
                running = False
            elif signo in gw.signal_actions:
                gw.signal_actions[signo]()
    signal.set_wakeup_fd(-1)
    os.write(quit_w, b"x")
    if reader is not None:
        reader.join(5)
    gw.stop()
    return 0


if __name__ == "__main__":
    # Run as the module "gateway" so that other modules share its objects.
    import gateway as _gateway
    sys.exit(_gateway.main())
