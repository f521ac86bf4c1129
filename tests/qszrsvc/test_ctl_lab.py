"""A tunnel brought up through the control port, in the lab: the test host in
the client's namespaces, the test gateway on the gateway's address, the
independent client on the client's loopback. GET_INFO and GET_CFG are checked
byte by byte, the configuration against what the gateway recorded sending, and
the client's state must be as before once DISCONNECT_REPLY has come."""

import ctypes
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, 'tests', 'gateway'))

import ctlclient as cc  # noqa: E402
import ctlhost  # noqa: E402
import pki  # noqa: E402

PY = '/usr/bin/python3'
LAB = os.path.join(TOP, 'tests', 'lab', 'lab.py')
GW_NAME, GW_ADDR, INNER = 'lab-gateway', '198.51.100.2', '10.9.0.2'
SESSION = 'goodsession'
COOKIE = 'QSID=%s; path=/; secure' % SESSION
CLONE_NEWNET = 0x40000000


def read_line(f, timeout):
    """One line from a pipe, waiting at most `timeout` seconds."""
    line, end = b'', time.monotonic() + timeout
    while not line.endswith(b'\n'):
        r, _, _ = select.select([f], [], [], max(0.0, end - time.monotonic()))
        if not r:
            break
        b = os.read(f.fileno(), 1)
        if not b:
            break
        line += b
    return line.decode(errors='replace')


def connect_in_netns(holder, port, timeout):
    """A TCP connection to 127.0.0.1:port of the client's network namespace:
    a thread joins it (namespaces are per thread) and makes the socket."""
    out = {}

    def run():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open('/proc/%d/ns/net' % holder, os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), 'setns')
            finally:
                os.close(fd)
            out['sock'] = socket.create_connection(('127.0.0.1', port), timeout=timeout)
        except Exception as e:   # handed to the caller
            out['error'] = e
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if 'error' in out:
        raise out['error']
    return out['sock']


@unittest.skipUnless(ctlhost.path(), 'the test host is not built')
@unittest.skipUnless(os.geteuid() == 0, 'the lab needs root')
class LabCase(unittest.TestCase):
    host_bin = ctlhost.path()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='kyvel-ctllab-', dir='/tmp')
        self.addCleanup(subprocess.run, ['/bin/rm', '-rf', self.tmp])
        pki.make_pki(os.path.join(self.tmp, 'pki'), hosts=[GW_NAME], ips=[GW_ADDR])
        # The client's /tmp is private: the host program's folder (the build
        # folder may lie under /tmp) stays visible, as the work folder does.
        r = subprocess.run([PY, LAB, 'up', '--owner', str(os.getpid()), '--keep', self.tmp,
                            '--keep', os.path.dirname(self.host_bin),
                            '--ca', os.path.join(self.tmp, 'pki', 'ca.pem'), '--format', 'json'],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=120)
        self.assertEqual(r.returncode, 0, 'lab up failed')
        self.lab = json.loads(r.stdout)
        self.addCleanup(subprocess.run, [PY, LAB, 'down', self.lab['suffix']], stdout=subprocess.DEVNULL)
        self.procs = []
        self.addCleanup(self._stop_all)

    def _stop_all(self):
        killed = []
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                    killed.append(' '.join(map(str, p.args)))
            for f in (p.stdin, p.stdout):
                if f:
                    f.close()
        self.procs = []
        self.assertFalse(killed, 'did not end within 30 s of SIGTERM; killed: %s' % killed)

    def labexec(self, node, argv):
        return [PY, LAB, 'exec', self.lab['suffix'], node] + list(argv)

    def start(self, node, argv, name):
        err = open(os.path.join(self.tmp, name + '.err'), 'wb')
        p = subprocess.Popen(self.labexec(node, argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        err.close()
        self.procs.append(p)
        line = read_line(p.stdout, 60)
        self.assertTrue(line.startswith('PORT '), '%s did not start: %r %s' % (name, line, self.text(name + '.err')))
        return p, int(line.split()[1])

    def text(self, name):
        try:
            with open(os.path.join(self.tmp, name)) as f:
                return f.read()
        except OSError:
            return ''

    def gateway(self, scenario, *sets):
        # A new case starts clean, also after an earlier case failed midway.
        self._stop_all()
        self.procs = []
        self.runs = getattr(self, 'runs', 0) + 1
        self.record = os.path.join(self.tmp, 'gateway-%d.jsonl' % self.runs)   # one per run
        argv = [PY, os.path.join(TOP, 'tests', 'gateway', 'gateway.py'), '--scenario', scenario,
                '--port', '443', '--bind', GW_ADDR, '--certdir', os.path.join(self.tmp, 'pki'),
                '--host', GW_NAME, '--ip', GW_ADDR, '--record', self.record,
                '--set', 'sessions.preset=["%s"]' % SESSION,
                '--set', 'kmp.routes=[["10.9.0.0","255.255.255.0"]]']
        for s in sets:
            argv += ['--set', s]
        self.gw, port = self.start('gateway', argv, 'gateway')
        self.assertEqual(port, 443)

    def records(self, kind):
        out = []
        with open(self.record) as f:
            for line in f:
                if not line.endswith('\n'):
                    break          # the gateway is still writing it
                r = json.loads(line)
                if r.get('kind') == kind:
                    out.append(r)
        return out

    def wait_record(self, kind, pred=lambda r: True, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = [r for r in self.records(kind) if pred(r)]
            if got:
                return got
            time.sleep(0.05)   # polls the gateway's record file
        self.fail('no %s record' % kind)

    def host(self, timeouts=None):
        self.hostlog = os.path.join(self.tmp, 'host.log')
        argv = [self.host_bin, '--port', '0', '--log', self.hostlog]
        if timeouts:
            argv += ['--timeouts', timeouts]
        p, port = self.start('client', argv, 'host')
        self.host_proc, self.host_port = p, port
        c = cc.CtlClient(0, sock=connect_in_netns(self.lab['holder'], port, 30), timeout=60)
        self.addCleanup(c.close_socket)
        return c

    def snapshot(self):
        r = subprocess.run([PY, LAB, 'snapshot', self.lab['suffix']], stdout=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(r.returncode, 0)
        return r.stdout.decode()

    def ping(self):
        r = subprocess.run(self.labexec('client', ['/bin/ping', '-c', '1', '-W', '20', INNER]),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
        return r.returncode

    def sent_config(self):
        """Groups 1-6 of the gateway's 301 as it recorded sending them."""
        body = bytes.fromhex(self.wait_record('kmp_sent')[0]['config'])
        out, i = [], 0
        while i < len(body):
            n = int.from_bytes(body[i + 2:i + 6], 'big')
            g = int.from_bytes(body[i:i + 2], 'big')
            if 1 <= g <= 6:
                out.append((g, body[i:i + 6 + n]))
            i += 6 + n
        return out


class LabTunnel(LabCase):
    def test_tunnel_up_info_cfg_and_back(self):
        cases = [  # scenario, extra sets, mode, cipher text, compression text
            ('tunnel_ssl', (), 'SSL', 'SSL', 'Deflate'),
            ('tunnel_esp', (), 'ESP', 'AES128/SHA1', 'None'),
            ('tunnel_esp_lzo', ('kmp.esp.encr=5', 'kmp.esp.auth=3'), 'ESP', 'AES256/SHA256', 'LZO'),
            ('tunnel_esp', ('kmp.routes=[["0.0.0.0","0.0.0.0"]]', 'kmp.monitor_routes=1'),   # full tunnel
             'ESP', 'AES128/SHA1', 'None'),
        ]
        before = self.snapshot()
        for scenario, sets, mode, encr, compr in cases:
            with self.subTest(scenario=scenario, sets=sets):
                self.gateway(scenario, *sets)
                c = self.host()
                c.open()
                self.assertEqual(c.get_cfg(), (cc.FAILURE, [], None))      # before any configuration
                info = c.get_info()
                self.assertEqual((info['tunnel_status'], info['pkts_in'], info['pkts_out']), (1, 0, 0))
                c.connect(GW_NAME, COOKIE)
                c.wait_connect_reply(timeout=60)
                if mode == 'ESP':
                    self.wait_record('kmp_mode', lambda r: r.get('mode') == 'esp')
                self.assertEqual(self.ping(), 0)
                full = any('0.0.0.0' in x for x in sets)
                self.assertEqual('DROP' in self.snapshot(), full)         # IPv6 blocked in full tunnel only
                info = c.get_info()
                self.assertEqual((info['mode'], info['encr'], info['compr'], info['tunnel_status']),
                                 (mode, encr, compr, 1))
                self.assertGreaterEqual(info['pkts_out'], 1)               # the echo request, read from tun
                self.assertGreaterEqual(info['pkts_in'], 1)                # its reply, written to tun
                self.assertGreaterEqual(info['octets_out'], 84)            # at least the 84-byte request
                self.assertGreaterEqual(info['octets_in'], 84)
                self.assertEqual(info['bad_pkts'], 0)
                if mode == 'ESP':
                    self.assertGreaterEqual(info['rekeys'], 1)
                st, groups, conn = c.get_cfg()
                self.assertEqual(st, cc.SUCCESS)
                self.assertEqual(groups, self.sent_config())               # byte for byte as sent
                self.assertEqual(conn, {1: GW_NAME, 3: COOKIE})
                c.disconnect()
                self.assertEqual(c.wait_disconnect_reply(timeout=60), 0)
                self.assertEqual(self.snapshot(), before)
                self.assertNotIn(SESSION, self.text('host.log'))           # no cookie in the log
                self.host_proc.terminate()
                self.assertEqual(self.host_proc.wait(30), 0)
                self._stop_all()
                self.procs = []


    def command(self, line):
        """A live command on the gateway's standard input, once it is recorded."""
        self.gw.stdin.write((line + '\n').encode())
        self.gw.stdin.flush()
        r = self.wait_record('command', lambda r: r['line'] == line)[0]
        self.assertNotIn('error', r)
        return r

    def test_reconnect_after_drop(self):
        # The first service-4 channel is reset once the tunnel is up; reopens are
        # refused until allowed again, then served with the same groups 1-6.
        for scenario in ('tunnel_ssl', 'tunnel_esp'):
            with self.subTest(scenario=scenario):
                self._stop_all()
                before = self.snapshot()
                self.gateway(scenario)
                c = self.host()
                c.open()
                c.connect(GW_NAME, COOKIE)
                c.wait_connect_reply(timeout=60)
                _, cfg_before, _ = c.get_cfg()
                self.command('set channel.open_code={"4": 5}')
                self.assertEqual(self.command('kmp drop reset')['result'], 1)
                f = c.expect(cc.RECONNECT_STARTED, timeout=60)
                self.assertEqual(cc.parse_status_only(f.body, 'RECONNECT_STARTED'), cc.SUCCESS)
                self.wait_record('channel_open', lambda r: r['code'] == 5)
                self.assertEqual(c.get_info()['tunnel_status'], 0)       # reconnecting
                refused = self.wait_until(lambda: len(self.records_open_refused()) >= 3
                                          and self.records_open_refused())
                # Refused opens do not loop: each next attempt waits for the 2-second
                # retry timer, which counts whole seconds of the clock (so > 1 s).
                gaps = [b['time'] - a['time'] for a, b in zip(refused, refused[1:])]
                self.assertTrue(all(g >= 0.9 for g in gaps), gaps)
                self.command('set channel.open_code=0')
                c.wait_connect_reply(timeout=60)                           # the second CONNECT_REPLY
                self.assertEqual(c.get_info()['tunnel_status'], 1)
                self.assertEqual(self.ping(), 0)
                st, cfg_after, _ = c.get_cfg()
                self.assertEqual((st, cfg_after), (cc.SUCCESS, cfg_before))
                sent = [bytes.fromhex(r['config']) for r in self.records('kmp_sent')]
                self.assertEqual(len(set(sent)), 1)                        # the reopen repeated groups 1-6
                opens = self.records('kmp_open')
                self.assertEqual([(o['n'], o['qsid']) for o in opens], [(1, SESSION), (2, SESSION)])
                c.disconnect()
                self.assertEqual(c.wait_disconnect_reply(timeout=60), 0)
                self.assertEqual(self.snapshot(), before)
                self._stop_all()
                self.procs = []

    def wait_until(self, fn, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            v = fn()
            if v:
                return v
            time.sleep(0.05)   # polls the gateway's record file
        self.fail('condition not reached')

    def test_channel_loss_outcomes(self):
        # The gateway's scenario -> what the user interface sees after the tunnel is up
        # (the channel is dropped at the client's first inner packet, the ping).
        RECONNECTS, ENDS = 'reconnects', 'ends'
        cases = [
            ('tunnel_drop_close', RECONNECTS, None),
            ('tunnel_drop_abort', RECONNECTS, None),
            ('tunnel_drop_close_notify', RECONNECTS, None),
            ('tunnel_drop_timeout', ENDS, 3),                    # the gateway session timed out
            ('tunnel_reconnect_dns_changed', ENDS, 8),           # another DNS list after the reopen
            ('tunnel_reconnect_301_withheld', ENDS, 6),          # no configuration in time
        ]
        for scenario, outcome, reason in cases:
            with self.subTest(scenario=scenario):
                self._stop_all()
                before = self.snapshot()
                self.gateway(scenario)
                c = self.host(timeouts='60,3,60,2')
                c.open()
                c.connect(GW_NAME, COOKIE)
                c.wait_connect_reply(timeout=60)
                self.ping()                                      # its reply may be lost with the channel
                self.wait_record('kmp_drop')
                if outcome == RECONNECTS:
                    f = c.expect(cc.RECONNECT_STARTED, timeout=60)
                    self.assertEqual(cc.parse_status_only(f.body, 'RECONNECT_STARTED'), cc.SUCCESS)
                    c.wait_connect_reply(timeout=60)
                    self.assertEqual(c.get_info()['tunnel_status'], 1)
                    self.assertEqual(self.ping(), 0)
                    c.disconnect()
                    reason = 0
                self.assertEqual(c.wait_disconnect_reply(timeout=90), reason)
                self.assertEqual(self.snapshot(), before)
                self._stop_all()
                self.procs = []

    def test_channel_lost_before_setup(self):
        # The channel is up and the 301 awaited when the gateway closes it.
        before = self.snapshot()
        self.gateway('tunnel_drop_before_setup')
        c = self.host()
        c.open()
        c.connect(GW_NAME, COOKIE)
        self.assertEqual(c.wait_disconnect_reply(timeout=90, skip=()), 5)   # no RECONNECT_STARTED
        self.assertEqual(self.snapshot(), before)

    def test_tunnel_ends_without_disconnect(self):
        # A full tunnel is up; the user interface goes away, or the host is told
        # to stop: the session is disconnected and the client's state comes back.
        for how in ('client gone', 'SIGTERM'):
            with self.subTest(how=how):
                self._stop_all()
                before = self.snapshot()
                self.gateway('tunnel_ssl', 'kmp.routes=[["0.0.0.0","0.0.0.0"]]', 'kmp.monitor_routes=1')
                c = self.host()
                h = c.open()
                c.connect(GW_NAME, COOKIE)
                c.wait_connect_reply(timeout=60)
                self.assertNotEqual(self.snapshot(), before)
                if how == 'client gone':
                    c.close_socket()
                    # Served only once the old connection is gone; the handle is
                    # refused once the session has ended (routes restored first).
                    for _ in range(100):
                        c2 = cc.CtlClient(0, sock=connect_in_netns(self.lab['holder'], self.host_port, 30))
                        self.addCleanup(c2.close_socket)
                        try:
                            st, _ = c2.attach(h)
                        except (EOFError, ConnectionResetError):
                            continue
                        if st == cc.INVALID_HANDLE:
                            break
                        # Attached while the session was still tearing down: its
                        # DISCONNECT_REPLY may come before the CLOSE_REPLY.
                        c2.send(cc.CLOSE)
                        f = c2.recv(30)
                        self.assertIn(f.cmd, (cc.CLOSE_REPLY, cc.DISCONNECT_REPLY))
                        c2.close_socket()
                    self.assertEqual(st, cc.INVALID_HANDLE)
                else:
                    self.host_proc.terminate()
                    self.assertEqual(c.wait_disconnect_reply(timeout=60), 0)
                    self.assertEqual(self.host_proc.wait(60), 0)
                self.assertEqual(self.snapshot(), before)
                self._stop_all()
                self.procs = []

    def records_open_refused(self):
        return [r for r in self.records('channel_open') if r['code'] == 5]


    def test_failed_case_leaves_no_gateway(self):
        # A case that ends in a failure before its own clean-up: the next
        # case's gateway still gets the port.
        self.gateway('tunnel_ssl')
        first = self.gw
        self.gateway('tunnel_ssl')
        self.assertIsNotNone(first.poll())
        self.assertIsNone(self.gw.poll())


class LabHostUnderTmp(LabCase):
    """A build folder under /tmp (configured with -B /tmp/...)."""

    def setUp(self):
        d = tempfile.mkdtemp(prefix='kyvel-ctlbuild-', dir='/tmp')
        self.addCleanup(shutil.rmtree, d)
        self.host_bin = os.path.join(d, 'qszrsvc_host')
        shutil.copy2(ctlhost.path(), self.host_bin)
        super().setUp()

    def test_tunnel_up_and_back(self):
        before = self.snapshot()
        self.gateway('tunnel_ssl')
        c = self.host()
        c.open()
        c.connect(GW_NAME, COOKIE)
        c.wait_connect_reply(timeout=60)
        self.assertEqual(self.ping(), 0)
        c.disconnect()
        self.assertEqual(c.wait_disconnect_reply(timeout=60), 0)
        self.assertEqual(self.snapshot(), before)


if __name__ == '__main__':
    unittest.main()
