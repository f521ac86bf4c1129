#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets from real exchanges: the test
gateway's HTTP answers and channel replies (read off a socket), the
key-management messages and ESP packets its own encoders send, netlink
address notifications and tun packets from the kernel (in a network
namespace of this process; needs root or user namespaces).

    fuzz/make_corpus.py [CORPUS_DIR]     default: fuzz/corpus next to this file

Existing seeds (hand-made cases, kept crash inputs) are left alone."""
import base64
import ctypes
import fcntl
import hashlib
import os
import socket
import struct
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', 'tests', 'gateway'))
import gateway  # noqa: E402
import kmp  # noqa: E402

out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'corpus')
def seed(target, data, name=None):
    d = os.path.join(out_dir, target)
    os.makedirs(d, exist_ok=True)
    data = bytes(data)
    name = name or 'gw_' + hashlib.sha1(data).hexdigest()[:12]
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def exchange(port, request):
    """One request on a fresh connection; the answer up to the peer's close."""
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    s.sendall(request)
    s.shutdown(socket.SHUT_WR)
    got = b''
    while True:
        try:
            b = s.recv(65536)
        except socket.timeout:
            break
        if not b:
            break
        got += b
    s.close()
    return got


def get(port, path, cookie=None):
    req = 'GET %s HTTP/1.0\r\nHost: gw.kyvel.test\r\n' % path
    if cookie:
        req += 'Cookie: %s\r\n' % cookie
    return exchange(port, (req + 'Connection: close\r\n\r\n').encode())


def head_of(resp):
    end = resp.find(b'\r\n\r\n')
    return resp[:end + 4] if end >= 0 else resp


def http_seeds():
    for scenario in ('basic', 'http10', 'confirm_max'):
        # The channel's 200 reply carries cookies of its own.
        knobs = {'channel': {'set_cookies': ['QSID=%s; path=/; secure' % ('ab' * 16), 'OTHER=1']}}
        with gateway.Gateway(scenario, plain=True, overrides=knobs) as gw:
            qsid = gw.issue_session('user')
            cookie = 'QSID=%s' % qsid
            answers = [get(gw.port, '/'), get(gw.port, '/quve/home/index.cgi'),
                       get(gw.port, '/quve/home/norefr.cgi', cookie),
                       get(gw.port, '/quve-na/ep/checkrealms.cgi?url=/'),
                       get(gw.port, '/quve-na/auth/logout.cgi', cookie)]
            loc = [l for l in answers[0].split(b'\r\n') if l.lower().startswith(b'location:')]
            if loc:
                target = loc[0].split(b':', 1)[1].strip().decode()
                seed('url', target.encode())
                path = target[target.find('/', target.find('//') + 2):] if '//' in target else target
                answers.append(get(gw.port, path))
            for a in answers:
                if not a:
                    continue
                # mode byte: body into a string, or into a small buffer
                seed('http_response', b'\x01' + a)
                seed('http_response', b'\x08' + a)
                for line in head_of(a).split(b'\r\n'):
                    if line.lower().startswith(b'set-cookie:'):
                        seed('setcookie', line.split(b':', 1)[1].strip())
                    if line.lower().startswith(b'location:'):
                        seed('url', line.split(b':', 1)[1].strip())
            # The channel's reply: session valid (200, cookies) and not (302).
            cookie = 'QSID=%s' % gw.issue_session('user')
            for c, gz in ((cookie, True), (cookie + '; path=/; secure; OTHER=2', False), ('QSID=0', True)):
                req = ('POST /quve/js?prot=1&svc=4 HTTP/1.1\r\nHost: gw.kyvel.test\r\nCookie: %s\r\n'
                       'Content-Length: 256\r\n%s\r\n' % (c, 'Accept-Encoding: gzip\r\n' if gz else '')).encode()
                s = socket.create_connection(('127.0.0.1', gw.port), timeout=10)
                s.sendall(req)
                got = b''
                while b'\r\n\r\n' not in got:
                    b = s.recv(4096)
                    if not b:
                        break
                    got += b
                s.close()
                seed('zrp_reply', c.encode() + b'; path=/; secure\0' + head_of(got))
                for line in head_of(got).split(b'\r\n'):
                    if line.lower().startswith(b'set-cookie:'):
                        seed('setcookie', line.split(b':', 1)[1].strip())


class FakeChan:
    """What the key-management handler writes to the channel."""

    def __init__(self, gw):
        self.gw = gw
        self.sent = []
        self.conn = None

    def send(self, b):
        self.sent.append(bytes(b))


def kmp_seeds():
    gw = gateway.Gateway('basic', plain=True)
    for esp in (None, {}):
        st = kmp.state(gw)
        st.overrides = {'esp': esp}
        chan = FakeChan(gw)
        h = kmp.KmpHandler(chan)
        groups = h.config_groups()
        if esp is not None:
            h.udp_port = 4500
            groups += [h.sa_group(), h.key_group()]
        h.send_msg(kmp.CONNECT, b''.join(groups), dst=b'\0\0\0\0')
        if esp is not None:
            h.send_msg(302, h.sa_group() + h.key_group())
        stream = b''.join(chan.sent)
        seed('kmp', b'\x00' + stream)   # one read
        seed('kmp', b'\x07' + stream)   # cut into 7-byte reads
    st.close()


def esp_seeds():
    km = bytes((3 + 7 * i) & 0xff for i in range(64))
    payload = bytes.fromhex('450000540904000040010000c0a87b03c0a87bc808009f76a90a0100') + bytes(range(56))
    for cfg in (0x00, 0x03, 0x05, 0x08, 0x10, 0x20):
        enc = 5 if cfg & 1 else 2
        auth = 1 + (cfg >> 1) % 3
        compr = (cfg >> 3) % 3
        esp = {'encr': enc, 'auth': auth, 'compr': compr, 'replay': (cfg >> 5) & 1}
        sa = kmp.Sa(b'\x11\x22\x33\x44', esp, km)
        for p in (payload, payload * 8):
            pkt, _ = sa.encap(p)
            seed('esp', bytes([cfg]) + pkt)
            # The same plaintext for the sealing mode: sequence number, then
            # payload, padding, pad length, next header.
            body, nh = p, 4
            c = kmp.compress(compr, p)
            if c is not None and len(p) > 300:
                body, nh = c, 5
            plen = 16 * ((len(body) + 2) // 16 + 1) - len(body) - 2
            plain = body + bytes(range(1, plen + 1)) + bytes([plen, nh])
            seed('esp', bytes([cfg | 0x40]) + struct.pack('>I', 1) + plain)


libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000


def own_netns():
    if libc.unshare(CLONE_NEWNET) != 0 and libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), 'unshare')


def netlink_seeds():
    """RTM_NEWADDR/RTM_DELADDR notifications as the kernel sends them."""
    RTMGRP_LINK, RTMGRP_IPV4_IFADDR = 1, 0x10
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
    s.bind((0, RTMGRP_LINK | RTMGRP_IPV4_IFADDR))
    s.settimeout(2)
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
    subprocess.run(['ip', 'addr', 'add', '10.9.8.7/24', 'label', 'lo:fz', 'dev', 'lo'], check=True)
    subprocess.run(['ip', 'addr', 'del', '10.9.8.7/24', 'dev', 'lo'], check=True)
    subprocess.run(['ip', 'link', 'set', 'lo', 'down'], check=True)
    while True:
        try:
            b = s.recv(65536)
        except socket.timeout:
            break
        seed('netlink', b'\x00' + b)
    s.close()


def tun_seeds():
    """Packets the kernel routes into a tun device, and the same packets
    as a gateway buffer of several."""
    TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454ca, 0x0001, 0x1000
    fd = os.open('/dev/net/tun', os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack('16sH', b'fzt0', IFF_TUN | IFF_NO_PI))
    subprocess.run(['ip', 'addr', 'add', '10.7.0.1/24', 'dev', 'fzt0'], check=True)
    subprocess.run(['ip', 'link', 'set', 'fzt0', 'up'], check=True)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.sendto(b'x' * 40, ('10.7.0.2', 53))
    subprocess.run(['ping', '-c', '1', '-W', '1', '-s', '200', '10.7.0.2'], stdout=subprocess.DEVNULL)
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setblocking(False)
    try:
        t.connect(('10.7.0.2', 80))
    except BlockingIOError:
        pass
    os.set_blocking(fd, False)
    got = []
    deadline = time.time() + 3
    while time.time() < deadline and len(got) < 6:
        try:
            got.append(os.read(fd, 65536))
        except BlockingIOError:
            time.sleep(0.05)
    for p in got:
        if p[0] >> 4 == 4:
            seed('tun', b'\x00' + p)
    four = [p for p in got if p[0] >> 4 == 4]
    if four:
        seed('tun', b'\x01' + b''.join(four))
    os.close(fd)


def ntlm_seeds():
    """A challenge (type 2) with a target name and target information."""
    target = 'OTHER'.encode('utf-16-le')
    info = struct.pack('<HH', 2, len(target)) + target + struct.pack('<HH', 0, 0)
    flags = 0x00000001 | 0x00000200 | 0x00010000 | 0x00800000
    hdr_len = 48
    msg = (b'NTLMSSP\0' + struct.pack('<I', 2) + struct.pack('<HHI', len(target), len(target), hdr_len) +
           struct.pack('<I', flags) + bytes.fromhex('0123456789abcdef') + bytes(8) +
           struct.pack('<HHI', len(info), len(info), hdr_len + len(target)))
    seed('ntlm', b'\x00' + msg + target + info)
    seed('ntlm', b'\x02' + msg + target + info)
    # The challenge the proxy tests answer, as its header value and decoded.
    value = open(os.path.join(here, '..', 'tests', 'qshttp', 'connection_test.cpp')).read()
    value = value.split('const char kChallenge[] =', 1)[1].split(';', 1)[0]
    value = ''.join(part.split('"')[1] for part in value.split('\n') if '"' in part)
    seed('ntlm', b'\x01' + value.encode())
    seed('ntlm', b'\x00' + base64.b64decode(value.split(' ', 1)[1]))


if __name__ == '__main__':
    http_seeds()
    kmp_seeds()
    esp_seeds()
    ntlm_seeds()
    pid = os.fork()
    if pid == 0:
        own_netns()
        netlink_seeds()
        tun_seeds()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    if status:
        sys.exit('kernel seeds failed')
