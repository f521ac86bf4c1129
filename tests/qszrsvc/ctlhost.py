"""Starts the tunnel service's test host for the Python control-client tests.

The host's path comes from the environment (KYVEL_QSZRSVC_HOST, set by CMake);
it prints "PORT <n>" once it listens on the loopback port it was given
(0: a free one).
"""

import os
import select
import sys
import signal
import subprocess
import tempfile
import time

ENV = 'KYVEL_QSZRSVC_HOST'


def path():
    p = os.environ.get(ENV, '')
    return p if p and os.access(p, os.X_OK) else None


class Host:
    def __init__(self, prefix=None, extra_args=(), timeout=20.0):
        self.dir = tempfile.TemporaryDirectory(prefix='kyvel-ctlhost-')
        self.log = os.path.join(self.dir.name, 'host.log')
        argv = list(prefix or []) + [path(), '--port', '0', '--log', self.log] + list(extra_args)
        self.err = open(os.path.join(self.dir.name, 'stderr.txt'), 'wb')
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        self.port = None
        line = b''
        end = time.monotonic() + timeout
        while not line.endswith(b'\n') and time.monotonic() < end:
            r, _, _ = select.select([self.p.stdout], [], [], max(0.0, end - time.monotonic()))
            if not r:
                break
            b = os.read(self.p.stdout.fileno(), 1)
            if not b:
                break
            line += b
        if not line.startswith(b'PORT '):
            self.stop()
            raise RuntimeError('test host did not start: %r %s' % (line, self.stderr()))
        self.port = int(line.split()[1])

    def stderr(self):
        with open(os.path.join(self.dir.name, 'stderr.txt'), 'rb') as f:
            return f.read().decode(errors='replace')

    def log_text(self):
        try:
            with open(self.log, 'rb') as f:
                return f.read().decode(errors='replace')
        except OSError:
            return ''

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Ends the host; its exit status."""
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                print('test host (pid %d) did not end within %d s of signal %d; killed'
                      % (self.p.pid, timeout, sig), file=sys.stderr)
                self.p.kill()
                self.p.wait()
        for f in (self.p.stdin, self.p.stdout):
            try:
                f.close()
            except OSError:
                pass
        self.err.close()
        return self.p.returncode

    def cleanup(self):
        self.stop()
        self.dir.cleanup()
