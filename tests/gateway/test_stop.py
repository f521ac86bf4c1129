"""The gateway process ends on its first SIGTERM wherever the signal lands.

Run as a program with --land N (the test below does), it runs gateway.main
with a trace on its main thread that sends the process SIGTERM at the N-th
step after the "PORT" line, or, once that thread has gone to sleep, while it
sleeps: so the signal lands at each step in turn, inside whatever the main
thread holds at that step."""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

PY = "/usr/bin/python3"
# How long one gateway may take to end after its signal: generous for a
# loaded machine; a gateway that waits on itself never ends.
STOP_BOUND = 20
ENV = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")


def land_main(step, argv):
    import gateway
    fired = []
    steps = [0]
    armed = threading.Event()

    def fire(where):
        if fired:
            return
        fired.append(where)
        os.write(2, ("LANDED %s\n" % where).encode())
        os.kill(os.getpid(), signal.SIGTERM)

    def trace(frame, event, arg):
        if fired:
            return None
        if armed.is_set():
            steps[0] += 1
            if steps[0] >= step:
                fire("at step %d" % step)
                return None
        return trace

    class Stdout:
        """Arms the trace once the PORT line is out."""
        def __init__(self, real):
            self.real = real

        def write(self, text):
            return self.real.write(text)

        def flush(self):
            self.real.flush()
            armed.set()

    def asleep():
        # Untraced: when the main thread takes no step between two looks, it
        # sleeps; the signal lands there.
        armed.wait()
        last = -1
        while not fired:
            time.sleep(1)
            if steps[0] == last:
                fire("asleep after %d steps" % last)
            last = steps[0]

    sys.stdout = Stdout(sys.stdout)
    threading.Thread(target=asleep, daemon=True).start()
    sys.settrace(trace)
    return gateway.main(argv)


def end_or_dump(p, bound):
    """Waits up to bound seconds for p; when it is still running, it is made
    to dump its threads (faulthandler on SIGABRT) and killed. Answers its exit
    code, or None when it had to be ended."""
    try:
        return p.wait(bound)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGABRT)
        try:
            p.wait(STOP_BOUND)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        return None


class StopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import pki
        cls._tmp = tempfile.TemporaryDirectory(prefix="kyvel-gwstop-")
        cls.certdir = os.path.join(cls._tmp.name, "pki")
        pki.make_pki(cls.certdir)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def gateway_args(self):
        return ["--port", "0", "--certdir", self.certdir]

    def test_hundreds_stopped_at_once(self):
        # Half land their SIGTERM at a step of their own (1, 2, ... after the
        # PORT line, or in the wait once the main thread sleeps); the other
        # half get it all at once from here after every gateway is up. Each
        # ends within STOP_BOUND of its signal.
        count = 240
        procs = []
        try:
            for i in range(count):
                if i % 2 == 0:
                    argv = [os.path.abspath(__file__), "--land", str(i // 2 + 1)]
                else:
                    argv = [os.path.join(HERE, "gateway.py")]
                procs.append(subprocess.Popen([PY, "-X", "faulthandler"] + argv + self.gateway_args(),
                                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, env=ENV))
            signalled = {}
            waiting = {p.stdout.fileno(): (i, p) for i, p in enumerate(procs)}
            while waiting:
                ready, _, _ = select.select(list(waiting), [], [])
                for fd in ready:
                    i, p = waiting.pop(fd)
                    line = p.stdout.readline().decode()
                    self.assertTrue(line.startswith("PORT "), "gateway %d: %r %s"
                                    % (i, line, p.stderr.read().decode(errors="replace") if not line else ""))
                    signalled[i] = time.monotonic()
            for i, p in enumerate(procs):
                if i % 2 == 1:
                    p.send_signal(signal.SIGTERM)
                    signalled[i] = time.monotonic()
            hung, landed = [], []
            for i, p in enumerate(procs):
                # A landing gateway signals itself after its PORT line.
                left = max(0.0, signalled[i] + STOP_BOUND - time.monotonic())
                rc = end_or_dump(p, left)
                text = p.stderr.read().decode(errors="replace")
                where = "".join(re.findall(r"LANDED (.*)\n", text)) if i % 2 == 0 else "in its wait"
                landed.append(where)
                if rc != 0 or not where:
                    hung.append("gateway %d, SIGTERM %s: %s\n%s" % (
                        i, where or "never sent",
                        "did not end within %d s" % STOP_BOUND if rc is None else "exit %d" % rc, text))
            self.assertFalse(hung, "%d of %d gateways:\n%s" % (len(hung), count, "\n".join(hung)))
            # The steps swept reach past the main thread's last step before its wait.
            self.assertTrue(any(w.startswith("asleep") for w in landed[0::2]), landed[0::2])
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stdout.close()
                p.stderr.close()

if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--land":
        sys.exit(land_main(int(sys.argv[2]), sys.argv[3:]))
    unittest.main()
