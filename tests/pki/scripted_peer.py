#!/usr/bin/python3
"""A scripted TCP/TLS peer for the TLS and HTTP tests: an HTTP(S) server or a
web proxy that answers exactly what a test asks for, including what real
servers and proxies won't do (drips, resets, a third 407, ...).

  scripted_peer.py [--cert C --key K] [--record FILE] SCRIPT_JSON

SCRIPT_JSON: {"connections": [[step, ...], ...], "repeat_last": bool}
The n-th accepted connection runs the n-th list of steps (the last one again
when repeat_last is set). With --cert the connection is wrapped in TLS 1.2
first, unless its first step is ["raw"]. Steps:
  ["raw"]                      no TLS on this connection
  ["recv_request"]             read one request (headers, body by Content-Length)
  ["send", text]               send text (latin-1)
  ["send_parts", [t1, t2..], s] send each part, pausing s seconds between
  ["drip", text, s]            send one byte at a time, s seconds apart
  ["send_body", n]             send n body bytes (a repeating pattern)
  ["sleep", s]
  ["wait_file", path, s]       wait until path exists (the test's go-ahead; at most s seconds)
  ["close"]                    close_notify (TLS) and close
  ["close_unclean"]            close without close_notify
  ["reset"]                    close with a TCP reset
  ["wait_close", s]            read until the client closes (at most s seconds)
  ["tunnel"]                   connect to the target of the last CONNECT and relay
  ["serve_keepalive", n]       answer requests with n-byte bodies until the client closes
Prints "PORT <n>" once listening. The record file gets one JSON line per
accepted connection, per request read and per TLS server name received.
"""
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

PATTERN = bytes(range(256)) * 64


class Peer:
    def __init__(self, script, ctx, record):
        self.script = script
        self.ctx = ctx
        self.record_path = record
        self.lock = threading.Lock()
        self.count = 0

    def record(self, obj):
        if not self.record_path:
            return
        with self.lock:
            with open(self.record_path, "a") as f:
                f.write(json.dumps(obj) + "\n")

    def steps_for(self, n):
        conns = self.script.get("connections", [])
        if n < len(conns):
            return conns[n]
        if self.script.get("repeat_last") and conns:
            return conns[-1]
        return [["close_unclean"]]

    def serve(self, listener):
        while True:
            sock, _ = listener.accept()
            with self.lock:
                n = self.count
                self.count += 1
            threading.Thread(target=self.run, args=(sock, n), daemon=True).start()

    def run(self, sock, n):
        steps = self.steps_for(n)
        self.record({"conn": n, "event": "accepted"})
        conn = Conn(sock, n, self)
        try:
            if self.ctx and not (steps and steps[0][0] == "raw"):
                conn.wrap(self.ctx)
            for step in steps:
                if not conn.do(step):
                    break
        except (OSError, ssl.SSLError, ValueError) as e:
            self.record({"conn": n, "event": "error", "what": str(e)})
        finally:
            conn.close_quietly()


class Conn:
    def __init__(self, sock, n, peer):
        self.sock = sock
        self.raw = sock
        self.n = n
        self.peer = peer
        self.pending = b""
        self.last_request = None

    def wrap(self, ctx):
        # The plain socket object is detached by the wrap: from here on
        # self.sock is the only handle of the descriptor.
        self.sock = ctx.wrap_socket(self.raw, server_side=True)
        self.raw = None

    def recv(self, size=65536):
        if self.pending:
            data, self.pending = self.pending, b""
            return data
        return self.sock.recv(size)

    def read_request(self):
        buf = b""
        while True:
            for sep in (b"\r\n\r\n", b"\n\n"):
                i = buf.find(sep)
                if i >= 0:
                    head, rest = buf[:i + len(sep)], buf[i + len(sep):]
                    length = 0
                    for line in head.decode("latin-1").split("\n")[1:]:
                        if line.lower().startswith("content-length:"):
                            length = int(line.split(":", 1)[1].strip())
                    while len(rest) < length:
                        more = self.recv()
                        if not more:
                            break
                        rest += more
                    self.pending = rest[length:]
                    return (head + rest[:length]).decode("latin-1")
            more = self.recv()
            if not more:
                return None
            buf += more

    def send(self, data):
        self.sock.sendall(data)

    def do(self, step):
        op = step[0]
        if op == "raw":
            return True
        if op == "recv_request":
            req = self.read_request()
            if req is None:
                self.peer.record({"conn": self.n, "event": "eof"})
                return False
            self.last_request = req
            self.peer.record({"conn": self.n, "request": req})
            return True
        if op == "send":
            self.send(step[1].encode("latin-1"))
            return True
        if op == "send_parts":
            for i, part in enumerate(step[1]):
                if i:
                    time.sleep(step[2])
                self.send(part.encode("latin-1"))
            return True
        if op == "drip":
            for ch in step[1].encode("latin-1"):
                self.send(bytes([ch]))
                time.sleep(step[2])
            return True
        if op == "send_body":
            left = step[1]
            while left > 0:
                chunk = PATTERN[:min(left, len(PATTERN))]
                self.send(chunk)
                left -= len(chunk)
            return True
        if op == "sleep":
            time.sleep(step[1])
            return True
        if op == "wait_file":
            # The test's go-ahead: a file it creates; at most step[2] seconds.
            end = time.monotonic() + step[2]
            while not os.path.exists(step[1]) and time.monotonic() < end:
                time.sleep(0.01)
            return True
        if op == "close":
            if isinstance(self.sock, ssl.SSLSocket):
                try:
                    self.sock.settimeout(0.3)
                    self.sock = self.sock.unwrap()
                except (OSError, ssl.SSLError):
                    pass
            self.sock.close()
            return False
        if op == "close_unclean":
            self.sock.close()
            return False
        if op == "reset":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
            return False
        if op == "wait_close":
            self.sock.settimeout(step[1])
            try:
                while self.recv():
                    pass
            except (OSError, ssl.SSLError):
                pass
            self.peer.record({"conn": self.n, "event": "client_closed"})
            return False
        if op == "tunnel":
            return self.tunnel()
        if op == "serve_keepalive":
            head = ("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % step[1]).encode()
            body = (PATTERN * (step[1] // len(PATTERN) + 1))[:step[1]]
            while True:
                req = self.read_request()
                if req is None:
                    return False
                self.peer.record({"conn": self.n, "request": req})
                self.send(head + body)
        raise ValueError("unknown step %r" % (op,))

    def tunnel(self):
        target = self.last_request.split("\n", 1)[0].split(" ")[1]
        host, port = target.rsplit(":", 1)
        host = host.strip("[]")
        up = socket.create_connection((host, int(port)), timeout=10)
        up.settimeout(None)
        self.peer.record({"conn": self.n, "event": "tunnel", "target": target})
        if self.pending:
            up.sendall(self.pending)
            self.pending = b""
        ends = [self.sock, up]
        while True:
            ready, _, _ = select.select(ends, [], [], 30)
            if not ready:
                break
            for s in ready:
                other = up if s is self.sock else self.sock
                data = s.recv(65536)
                if not data:
                    up.close()
                    return False
                other.sendall(data)
        up.close()
        return False

    def close_quietly(self):
        try:
            self.sock.close()
        except OSError:
            pass


def main():
    args = sys.argv[1:]
    cert = key = record = None
    while args and args[0].startswith("--"):
        opt = args.pop(0)
        if opt == "--cert":
            cert = args.pop(0)
        elif opt == "--key":
            key = args.pop(0)
        elif opt == "--record":
            record = args.pop(0)
    script = json.loads(args[0]) if args else {"connections": []}
    ctx = None
    peer = Peer(script, None, record)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        ctx.sni_callback = lambda sock, name, c: (peer.record({"event": "sni:%s" % name}) if name else None)
    peer.ctx = ctx
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    peer.serve(listener)


if __name__ == "__main__":
    main()
