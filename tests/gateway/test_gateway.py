"""Self-test of the test gateway, with http.client and ssl as a simple,
independent client."""
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gateway  # noqa: E402
import pki  # noqa: E402
import scenarios  # noqa: E402

PY = "/usr/bin/python3"
CERTDIR = None


def setUpModule():
    global CERTDIR, _tmp
    _tmp = tempfile.TemporaryDirectory(prefix="kyvel-gwtest-")
    CERTDIR = os.path.join(_tmp.name, "pki")
    pki.make_pki(CERTDIR, ["gw.kyvel.test", "localhost"], ["127.0.0.1"])


def tearDownModule():
    _tmp.cleanup()


class Client:
    """Keeps one connection and a cookie jar, like a browser tab."""

    def __init__(self, gw, cafile=None, host="gw.kyvel.test"):
        self.gw = gw
        self.jar = {}
        self.host = host
        if gw.plain:
            self.conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
        else:
            ctx = ssl.create_default_context(cafile=cafile or gw.pki["ca"])
            ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            self.conn = http.client.HTTPSConnection("localhost", gw.port, context=ctx, timeout=10)

    def request(self, method, target, body=None, headers=None):
        c = self.conn
        c.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", self.host)
        c.putheader("Connection", "Keep-Alive")
        if self.jar:
            c.putheader("Cookie", "; ".join("%s=%s" % kv for kv in self.jar.items()))
        for k, v in (headers or {}).items():
            c.putheader(k, v)
        if body is not None:
            body = body.encode() if isinstance(body, str) else body
            c.putheader("Content-length", str(len(body)))
        c.endheaders(body)
        r = c.getresponse()
        data = r.read()
        for v in r.msg.get_all("Set-Cookie") or []:
            name, _, rest = v.partition("=")
            self.jar[name] = rest.split(";", 1)[0]
        loc = r.getheader("Location")
        path = None
        if loc is not None:
            path = "/" + loc.split("://", 1)[1].partition("/")[2] if "://" in loc else loc
        return r.status, loc, path, data.decode("latin-1")

    def get(self, target):
        return self.request("GET", target)

    def post(self, target, body):
        return self.request("POST", target, body)

    def close(self):
        self.conn.close()


def credentials(user="alice", password="secret", realm="Users"):
    q = lambda s: "".join(c if c.isalnum() else "%%%02x" % ord(c) for c in s)  # noqa: E731
    return "username=%s&password=%s&realm=%s" % (q(user), q(password), q(realm))


LOGIN = "/quve-na/auth/url_default/login.cgi"
WELCOME = "/quve-na/auth/url_default/welcome.cgi"


class GatewayCase(unittest.TestCase):
    scenario = "basic"
    overrides = None
    plain = False

    def start(self, scenario=None, overrides=None, plain=None, **kw):
        gw = gateway.Gateway(scenario or self.scenario, certdir=CERTDIR,
                             overrides=overrides if overrides is not None else self.overrides,
                             plain=self.plain if plain is None else plain, **kw)
        gw.start()
        self.addCleanup(gw.stop)
        c = Client(gw)
        self.addCleanup(c.close)
        return gw, c

    def sign_in(self, c, realm="Users"):
        """Walks the plain road up to the credentials answer."""
        st, loc, path, _ = c.get("/")
        self.assertEqual(st, 302)
        st, _, _, body = c.get(path)
        self.assertEqual(st, 200)
        return c.post(LOGIN, credentials(realm=realm))


class CoreTest(GatewayCase):
    def test_scenarios_resolve(self):
        for name in scenarios.SCENARIOS:
            sc = gateway.load_scenario(name)
            self.assertIn("login", sc, name)
        self.assertEqual(gateway.load_scenario("login_error_ip_denied")["login"]["error_word"], "ip-denied")
        sc = gateway.load_scenario({"base": "preauth", "welcome": {"form": "list"}})
        self.assertTrue(sc["preauth"]["enabled"])
        self.assertEqual(sc["welcome"]["form"], "list")
        sc = gateway.load_scenario("basic", [gateway.parse_set("timers.pieces=[1,2,3]"),
                                             gateway.parse_set("login.error_word=ip-denied")])
        self.assertEqual(sc["timers"]["pieces"], [1, 2, 3])
        self.assertEqual(sc["login"]["error_word"], "ip-denied")
        with self.assertRaises(ValueError):
            gateway.load_scenario("no-such-scenario")

    def test_scenario_from_json_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"base": "login_starter", "signin": {"location": "path"}}, f)
        self.addCleanup(os.unlink, f.name)
        gw, c = self.start(f.name)
        self.assertEqual(c.get("/")[1], WELCOME)
        self.assertEqual(gw.scenario["login"]["result"], "starter")

    def test_tls_keepalive_and_recording(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "rec.jsonl")
            gw, c = self.start(record=rec)
            st, loc, path, _ = c.get("/")
            self.assertEqual((st, loc), (302, "https://gw.kyvel.test" + WELCOME))
            c.get(path)
            st, _, _, _ = c.post(LOGIN, credentials(user="a b&c"))
            self.assertEqual(st, 302)
            conns = gw.find(kind="connection")
            self.assertEqual(len(conns), 1)
            self.assertEqual(conns[0]["tls_version"], "TLSv1.2")
            self.assertEqual(conns[0]["sni"], "localhost")
            reqs = gw.find()
            self.assertEqual([r["conn"] for r in reqs], [conns[0]["conn"]] * 3)
            self.assertEqual([r["index"] for r in reqs], [0, 1, 2])
            post = gw.find(method="POST")[0]
            self.assertEqual(post["body"], credentials(user="a b&c"))
            self.assertEqual(post["notes"]["user"], "a b&c")
            self.assertIn(["Connection", "Keep-Alive"], post["headers"])
            with open(rec) as f:
                lines = [json.loads(x) for x in f]
            self.assertEqual([x["seq"] for x in lines if x["kind"] == "request"], [r["seq"] for r in reqs])
            self.assertEqual(lines[-1]["body"], post["body"])

    def test_untrusted_certificate_fails_handshake(self):
        gw, _ = self.start(overrides={"tls": {"cert": "untrusted"}})
        c1 = Client(gw)
        self.addCleanup(c1.close)
        with self.assertRaises(ssl.SSLCertVerificationError):
            c1.get("/")
        self.assertTrue(gw.wait_for(lambda rs: [r for r in rs if r["kind"] == "tls_error"], 5))
        # the untrusted CA itself makes it acceptable: the variant is what it claims
        c2 = Client(gw, cafile=gw.pki["untrusted_ca"])
        self.assertEqual(c2.get("/")[0], 302)
        c2.close()

    def test_certificate_variants(self):
        for variant, host in (("expired", "localhost"), ("wronghost", "localhost")):
            gw, _ = self.start(overrides={"tls": {"cert": variant}})
            ctx = ssl.create_default_context(cafile=gw.pki["ca"])
            with socket.create_connection(("127.0.0.1", gw.port), 5) as s:
                with self.assertRaises(ssl.SSLCertVerificationError, msg=variant):
                    ctx.wrap_socket(s, server_hostname=host)
        with open(os.path.join(CERTDIR, "server.sha256")) as f:
            self.assertEqual(f.read().strip(), pki.fingerprint(os.path.join(CERTDIR, "server.pem")))

    def test_plain_mode_and_unknown_path(self):
        gw, c = self.start(plain=True)
        self.assertEqual(c.get("/")[0], 302)
        self.assertEqual(c.get("/nothing/here")[0], 404)
        self.assertEqual(c.post("/nothing", "x")[0], 404)
        self.assertEqual(gw.find(path="/nothing")[0]["status"], 404)

    def test_no_keepalive_and_http10(self):
        gw, c = self.start(overrides={"keepalive": False, "answer_version": "HTTP/1.0"}, plain=True)
        raw = socket.create_connection(("127.0.0.1", gw.port), 5)
        raw.sendall(b"GET / HTTP/1.0\r\nHost: x\r\nConnection: Keep-Alive\r\n\r\n")
        data = b""
        while True:
            chunk = raw.recv(4096)
            if not chunk:
                break
            data += chunk
        raw.close()
        self.assertTrue(data.startswith(b"HTTP/1.0 302 Found\r\n"), data)
        self.assertIn(b"Connection: close\r\n", data)

    def test_faults(self):
        gw, c = self.start("close_at_signin", plain=True)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            c.get("/")
        self.assertEqual(gw.find(path="/")[0]["fault"], "close")
        gw, c = self.start(overrides={"faults": [{"path": "/", "action": "redirect_loop", "count": 2}]},
                           plain=True)
        self.assertEqual(c.get("/")[1], "/")
        self.assertEqual(c.get("/")[1], "/")
        self.assertEqual(c.get("/")[1], "http://gw.kyvel.test" + WELCOME)
        gw, c = self.start("stall_at_signin", plain=True)
        c.conn.timeout = 0.5
        c.conn.close()
        with self.assertRaises(socket.timeout):
            c.get("/")

    def test_fault_unless_basic(self):
        # A name-and-password challenge: only the right Basic answer gets past it.
        raw = ('HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm="OTHER"\r\n'
               'Content-Length: 2\r\nConnection: close\r\n\r\nno')
        gw, _ = self.start(overrides={"faults": [{"path": "/", "action": "raw", "raw": raw,
                                                  "unless_basic": "alice:secret"}]}, plain=True)
        got = []
        for auth in (None, "Basic YWxpY2U6d3Jvbmc=", "Basic YWxpY2U6c2VjcmV0"):
            c = Client(gw)
            self.addCleanup(c.close)
            got.append(c.request("GET", "/", headers={"Authorization": auth} if auth else None)[0])
        self.assertEqual([401, 401, 302], got)

    def test_picture_trickles(self):
        # The sign-in form names the picture; its bytes take the set time.
        gw, c = self.start(overrides={"welcome": {"picture_seconds": 1}}, plain=True)
        self.assertIn('src="/quve-na/picture.gif"', c.get(WELCOME)[3])
        t = time.monotonic()
        st, _, _, body = c.get("/quve-na/picture.gif")
        self.assertEqual((200, "GIF89a"), (st, body[:6]))
        self.assertGreaterEqual(time.monotonic() - t, 0.9)
        self.assertTrue(gw.wait_for(lambda recs: any(r["kind"] == "picture_end" for r in recs)))
        gw, c = self.start(plain=True)
        self.assertNotIn("picture.gif", c.get(WELCOME)[3])

    def test_hold_answer(self):
        # A held request is answered as usual once its release file exists,
        # and not before: its record follows the end of the hold.
        release = os.path.join(tempfile.mkdtemp(), "release")
        gw, c = self.start(overrides={"faults": [{"path": "/", "action": "hold", "release": release}]},
                           plain=True)
        got = []
        t = threading.Thread(target=lambda: got.append(c.get("/")))
        t.start()
        self.assertTrue(gw.wait_for(lambda recs: any(r["kind"] == "hold_answer" for r in recs)))
        open(release, "w").close()
        t.join(10)
        self.assertEqual(got[0][0], 302)
        kinds = [r["kind"] for r in gw.requests if r["kind"] in ("hold_answer", "hold_answer_end", "request")]
        self.assertEqual(kinds, ["hold_answer", "hold_answer_end", "request"])
        self.assertNotIn("fault", gw.find(path="/")[0])

    def test_session_store(self):
        gw, c = self.start(overrides={"sessions": {"preset": ["feedbeef"]}})
        self.assertTrue(gw.session_valid("QSID=feedbeef; path=/; secure; QSPREAUTH=x"))
        self.assertTrue(gw.session_valid(" OTHER=1; QSID=feedbeef;"))
        self.assertFalse(gw.session_valid("QSID=other"))
        self.assertFalse(gw.session_valid(""))
        q = gw.issue_session("bob")
        self.assertTrue(gw.session_valid("QSID=" + q))
        gw.end_session(q)
        self.assertFalse(gw.session_valid("QSID=" + q))

    def test_channel_route_is_a_stream_route(self):
        gw, c = self.start(plain=True)
        seen = {}
        done = threading.Event()

        def fake(gw_, req):
            seen["body"] = req.body
            req.conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
            seen["extra"] = req.reader.read(4)
            req.conn.close()
            done.set()
            return gateway.TAKEN
        gw.add_route("POST", "/quve/js", fake, name="channel", stream=True)
        raw = socket.create_connection(("127.0.0.1", gw.port), 5)
        raw.sendall(b"POST /quve/js?prot=1&svc=4 HTTP/1.1\r\nHost: x\r\nCookie: QSID=1\r\n"
                    b"Connection: close\r\nContent-Length: 256\r\nZRP-Version: 4\r\n\r\nOPEN")
        self.assertEqual(raw.recv(100), b"HTTP/1.1 200 OK\r\n\r\n")
        raw.close()
        self.assertTrue(done.wait(5))
        self.assertEqual(seen, {"body": b"", "extra": b"OPEN"})
        rec = gw.find(path="/quve/js")[0]
        self.assertEqual((rec["query"], rec["status"]), ({"prot": "1", "svc": "4"}, "taken"))

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "r.jsonl")
            p = subprocess.Popen([PY, os.path.join(HERE, "gateway.py"), "--scenario", "login_starter",
                                  "--set", "signin.location=path", "--port", "0", "--certdir", CERTDIR,
                                  "--record", rec], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
            try:
                line = p.stdout.readline().decode()
                m = re.fullmatch(r"PORT (\d+)\n", line)
                self.assertTrue(m, line)
                ctx = ssl.create_default_context(cafile=os.path.join(CERTDIR, "ca.pem"))
                conn = http.client.HTTPSConnection("localhost", int(m.group(1)), context=ctx, timeout=10)
                conn.request("GET", "/")
                r = conn.getresponse()
                r.read()
                self.assertEqual((r.status, r.getheader("Location")), (302, WELCOME))
                conn.close()
                p.stdin.close()          # end of input ends the gateway
                self.assertEqual(p.wait(10), 0)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stdout.close()
            with open(rec) as f:
                self.assertEqual([json.loads(x)["path"] for x in f if '"request"' in x], ["/"])
        p = subprocess.Popen([PY, os.path.join(HERE, "gateway.py"), "--plain"], stdout=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertTrue(p.stdout.readline().startswith(b"PORT "))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)
        p.stdout.close()


class SignInTest(GatewayCase):
    def test_signin_location_forms(self):
        cases = {"path": (302, WELCOME), "bare": (302, "welcome.cgi"),
                 "query": (302, "/quve-na/auth/url_default/welcome.cgi?lang=en&x=1"),
                 "html": (302, "/quve-na/auth/url_default/welcome.html"), "none": (200, None),
                 "other": (302, "/quve/home/other.html")}
        for form, want in cases.items():
            gw, c = self.start(overrides={"signin": {"location": form}})
            st, loc, _, _ = c.get("/")
            self.assertEqual((st, loc), want, form)
        gw, c = self.start("signin_long")
        self.assertGreaterEqual(len(c.get("/")[1]), 1024)
        for n in (1023, 1024):
            gw, c = self.start(overrides={"signin": {"location": "long:%d" % n}})
            loc = c.get("/")[1]
            self.assertEqual((len(loc), loc.startswith(WELCOME)), (n, True))
        # a bare Location makes the client ask "/" again: that is the welcome page
        gw, c = self.start("signin_bare")
        c.get("/")
        self.assertIn('name="realm" value="Users"', c.get("/")[3])

    def test_welcome_forms(self):
        cases = {"list": '<select id="realm" name="realm" size="1">\n<option value="A">A</option>\n'
                         '<option value="B">B</option>\n</select>',
                 "single": '<input type="hidden" name="realm" value="A">',
                 "empty": '<input type="hidden" name="realm" value="">'}
        for form, want in cases.items():
            gw, c = self.start(overrides={"welcome": {"form": form, "realms": ["A", "B"]}})
            self.assertIn(want, c.get(WELCOME)[3], form)
        gw, c = self.start("realms_unterminated")
        body = c.get(WELCOME)[3]
        self.assertIn("<select", body)
        self.assertNotIn("</select>", body)
        gw, c = self.start("realm_none")
        self.assertNotIn('name="realm"', c.get(WELCOME)[3])
        gw, c = self.start("realm_cert")
        st, _, path, _ = c.get(WELCOME)
        self.assertEqual((st, path), (302, LOGIN + "?realm=Certificates"))
        st, _, _, _ = c.get(path)
        self.assertEqual(st, 302)
        self.assertTrue(gw.session_valid("QSID=" + c.jar["QSID"]))

    def test_starter0_road(self):
        gw, c = self.start()
        st, _, path, _ = self.sign_in(c)
        self.assertTrue(path.startswith("/quve/starter0.cgi?"), path)
        body = c.get(path)[3]
        xsauth = re.search(r'name="xsauth" value="([^"]+)"', body).group(1)
        self.assertIn('name="tz_offset"', body)
        st, _, _, _ = c.post(path, "xsauth=wrong&tz_offset=0&clienttime=1")
        self.assertNotIn("QSID", c.jar)
        form = ("xsauth=%s&tz_offset=0&clienttime=%d&url=&activex_enabled=1&java_enabled=0"
                "&power_user=0&grab=1&browserproxy=&browsertype=&browserproxysettings="
                "&citrixinstalled=&check=yes" % (xsauth, time.time()))
        st, _, home, _ = c.post(path, form)
        self.assertEqual((st, home), (302, "/quve/home/index.cgi"))
        self.assertTrue(gw.session_valid("QSID=%s; path=/; secure" % c.jar["QSID"]))
        self.assertEqual(gw.find(method="POST", path="/quve/starter0.cgi")[-1]["notes"]["missing"], [])

    def test_login_answers(self):
        gw, c = self.start("login_starter")
        st, _, path, _ = self.sign_in(c)
        self.assertIn("QSID", c.jar)
        self.assertTrue(path.startswith("/quve/starter.cgi"))
        self.assertEqual(c.get(path)[0], 200)
        for word in ("failed", "ip-denied", "passwordExpiration", "no-such-word"):
            gw, c = self.start(overrides={"login": {"result": "error", "error_word": word}})
            st, _, path, _ = self.sign_in(c)
            self.assertEqual((st, path), (302, WELCOME + "?p=" + word))
        gw, c = self.start("login_nocookie")
        st, loc, _, _ = self.sign_in(c)
        self.assertEqual((st, loc, "QSID" in c.jar), (200, None, False))
        gw, c = self.start("login_password")
        c.get("/")
        self.assertEqual(c.post(LOGIN, credentials(password="bad"))[2], WELCOME + "?p=failed")
        self.assertEqual(c.post(LOGIN, credentials())[0], 302)
        self.assertTrue(c.post(LOGIN, credentials())[2].startswith("/quve/starter0.cgi"))

    def test_preauth_road(self):
        gw, c = self.start("preauth")
        c.get("/")
        c.get(WELCOME)
        self.assertIn("QSPREAUTH", c.jar)
        c.get(WELCOME)                                   # asked again with the cookie
        self.assertEqual(c.post("/quve-na/cc/ccupdate.cgi", "status=NOTOK")[0], 200)
        body = c.get("/quve-na/hc/hcupdate.cgi?policy=get&mode=preauth")[3]
        self.assertIn('<PARAM NAME="LoadHC" VALUE="1">', body)
        self.assertRegex(body, r"<APPLET id=CalvorenSetup [^\0]*</APPLET>")
        # the exchange itself is tested in test_hostcheck; the path answers here
        st, _, _, body = c.post("/quve-na/hc/tnchcupdate.cgi", "connId=0;firsttime=1;")
        self.assertEqual(st, 400)
        self.assertIn('name="realm"', c.get(WELCOME)[3])
        self.assertEqual(gw.find(path="/quve-na/cc/ccupdate.cgi")[0]["notes"]["has_preauth"], True)

    def test_postauth_road(self):
        gw, c = self.start("postauth")
        st, _, path, _ = self.sign_in(c)
        m = re.fullmatch(re.escape(WELCOME) + r"\?p=preauth&id=(\w+)&signinRealmId=3", path)
        self.assertTrue(m, path)
        self.assertIn("QSPREAUTH", c.jar)
        c.get(path)
        c.post("/quve-na/cc/ccupdate.cgi", "status=NOTOK")
        self.assertIn("LoadHC", c.get("/quve-na/hc/hcupdate.cgi?policy=get&mode=postauth&signinRealm=Users")[3])
        st, _, home, _ = c.get(LOGIN + "?loginmode=mode_postAuth&postauth=" + m.group(1))
        self.assertEqual((st, home), (302, "/quve/home/index.cgi"))
        self.assertIn("QSID", c.jar)
        gw, c = self.start("postauth_noloadhc")
        path = self.sign_in(c)[2]
        st, _, cont, body = c.get("/quve-na/hc/hcupdate.cgi?policy=get&mode=postauth&signinRealm=Users")
        self.assertNotIn('VALUE="1"', body)
        self.assertTrue(cont.startswith(LOGIN + "?loginmode=mode_postAuth&postauth="), cont)

    def test_challenges(self):
        # more credentials
        gw, c = self.start("more_cred")
        path = self.sign_in(c)[2]
        key = re.search(r"[?&]id=(\w+)&", path).group(1)
        st, _, home, _ = c.post(LOGIN, "key=%s&user%%232=alice&password%%232=secret" % key)
        self.assertEqual((st, home, "QSID" in c.jar), (302, "/quve/home/index.cgi", True))
        # confirmation, three page forms
        for variant, button, extra in (("plain", "Continue%2bthe%2bsession", ""), ("sessions", "1", ""),
                                       ("max", "1", "postfixSID=sid0001&")):
            gw, c = self.start("confirm", overrides={"confirm": {"variant": variant}})
            path = self.sign_in(c)[2]
            self.assertIn("?p=user-confirm&id=", path)
            page = c.get(path)[3]
            self.assertEqual("table_confirmation_opensessions" in page, variant != "plain")
            self.assertEqual("maximum number" in page, variant == "max")
            fd = re.search(r'name="FormDataStr" value="([^"]*)"', page).group(1)
            esc = "".join(ch if ch.isalnum() else "%%%02x" % ord(ch) for ch in fd)
            c.post(LOGIN, "%sbtnContinue=%s&FormDataStr=%s" % (extra, button, esc))
            self.assertIn("QSID", c.jar, variant)
        # role choice
        gw, c = self.start("select_role")
        page = c.get(self.sign_in(c)[2])[3]
        links = re.findall(r'(login\.cgi\?[^"]*)">([^<]*)<', page)
        self.assertEqual([n for _, n in links], ["Employees", "Contractors"])
        st, _, home, _ = c.get(LOGIN.replace("login.cgi", links[1][0]))
        self.assertEqual((st, home, "QSID" in c.jar), (302, "/quve/home/index.cgi", True))
        # next token: refused, then accepted
        gw, c = self.start("next_token")
        page = self.sign_in(c)[3]
        self.assertIn('name="frmNextToken"', page)
        key = re.search(r'name="key" value="(\w+)"', page).group(1)
        self.assertIn("failed", c.post("/quve-na/auth/login.cgi",
                                       "key=%s&secidactionEnter=Enter&password=1" % key)[2])
        c.post("/quve-na/auth/login.cgi", "key=%s&secidactionEnter=Enter&password=424242" % key)
        self.assertIn("QSID", c.jar)
        # new PIN refused once
        gw, c = self.start("new_pin_retry")
        page = self.sign_in(c)[3]
        key = re.search(r'name="key" value="(\w+)"', page).group(1)
        form = "key=%s&secidactionSavePin=Save PIN&password=1234&password2=1234" % key
        st, _, _, page = c.post("/quve-na/auth/login.cgi", form)
        self.assertEqual(st, 200)
        self.assertIn('name="frmNewPin"', page)
        self.assertEqual(c.post("/quve-na/auth/login.cgi", form)[0], 302)

    def test_remediation(self):
        gw, c = self.start("remediate")
        path = self.sign_in(c)[2]
        m = re.search(r"stateId=(\w+)&realmId=(\w+)", path)
        self.assertTrue(path.startswith("/quve-na/auth/remediate.cgi?"), path)
        self.assertEqual(c.get(path)[0], 200)
        st, _, cont, _ = c.get("/quve-na/auth/remediate.cgi?action=continue&signinId=&realmId=%s"
                               "&executedStep=rolecheck&stateId=%s&p=&showContinue=1&showRemedOption=0"
                               "&hostcheckTS=&totalseconds=&executedAction=" % (m.group(2), m.group(1)))
        self.assertEqual(st, 302)
        c.get(cont)
        self.assertIn("QSID", c.jar)
        gw, c = self.start("remediate_realms")
        path = self.sign_in(c)[2]
        self.assertTrue(path.endswith("realmsremaining=1"))
        st, _, welcome, _ = c.get(path)
        st, _, cont, body = c.get(welcome)
        self.assertIn('name="realm"', body)
        c.get(cont)
        self.assertIn("QSID", c.jar)


class SessionServicesTest(GatewayCase):
    def signed(self, **kw):
        gw, c = self.start(**kw)
        c.jar["QSID"] = gw.issue_session("alice", "Users")
        return gw, c

    def timers(self, c):
        c.jar.pop("QSSessionTimers", None)
        st, _, _, _ = c.get("/quve/home/norefr.cgi")
        return st, c.jar.get("QSSessionTimers")

    def test_session_timers(self):
        gw, c = self.signed(overrides={"timers": {"pieces": [600, 3600, 120, 1000, 2000, -5]}})
        self.assertEqual(self.timers(c), (200, "600.3600.120.1000.2000.-5"))
        for count in (5, 7):
            gw, c = self.signed(overrides={"timers": {"count": count}})
            self.assertEqual(len(self.timers(c)[1].split(".")), count)
        gw, c = self.signed(overrides={"timers": {"mode": "none"}})
        self.assertEqual(self.timers(c), (200, None))
        gw, c = self.signed(overrides={"timers": {"status": 500}})
        self.assertEqual(self.timers(c)[0], 500)
        gw, c = self.start()
        self.assertEqual(c.get("/quve/home/norefr.cgi")[0], 302)   # no session

    def test_notices_keepalive_signout(self):
        gw, c = self.signed()
        qsid = c.jar["QSID"]
        self.assertEqual(c.get("/quve/home/norefr.cgi?type=ZR&action=start")[0], 200)
        self.assertEqual(gw.state["notices"], [("ZR", "start")])
        st, _, _, body = c.get("/quve/home/space.gif")
        self.assertEqual(st, 200)
        self.assertTrue(body.startswith("GIF89a"))
        st, _, loc, _ = c.get("/quve-na/auth/logout.cgi")
        self.assertEqual((st, loc), (302, WELCOME))
        self.assertFalse(gw.session_valid("QSID=" + qsid))

    def test_checkrealms_and_params(self):
        gw, c = self.signed(overrides={"welcome": {"realms": ["A", "B"]},
                                       "am_params": {"apps": {"ZR": [["k", "v"], ["Parameter1", "a=1;b=2"]]}}})
        st, _, _, body = c.get("/quve-na/ep/checkrealms.cgi?url=https%3a%2f%2fgw%2f")
        self.assertEqual((st, body), (200, "2"))
        self.assertEqual(gw.find(path="/quve-na/ep/checkrealms.cgi")[0]["notes"]["url"], "https://gw/")
        body = c.get("/quve/home/am_params.cgi?am=ZR")[3]
        self.assertIn('<PARAM NAME="k" value="v">', body)
        self.assertIn('<param name="Parameter1" VALUE="a=1;b=2">', body)
        gw, c = self.signed(overrides={"loop": {"limit": 3}})
        path, hops = "/quve/loop/0", 0
        while True:
            st, _, nxt, _ = c.get(path)
            if st != 302:
                break
            path, hops = nxt, hops + 1
        self.assertEqual((st, hops), (200, 3))

    def test_log_upload(self):
        with tempfile.TemporaryDirectory() as d:
            gw, c = self.signed(upload_dir=d)
            self.assertEqual(c.get("/quve/uploadlog/uploadlog.cgi?query=maxsize")[3], "10")
            data = os.urandom(5000) + b"\r\n--0xKhTmLbOu" + os.urandom(100)
            head = ('\r\n\r\n\r\n--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name="uploaded_file"; '
                    'filename="kyvel.zip"\r\nContent-Type: application/octet-stream\r\n\r\n').encode()
            tail = b"\r\n--0xKhTmLbOuNdArY--\r\n"
            st, _, _, body = c.request(
                "POST", "/quve/uploadlog/uploadlog.cgi?client_component=Kyvel%20Secure&filename=kyvel.zip",
                head + data + tail, {"Content-type": "multipart/form-data, boundary=0xKhTmLbOuNdArY"})
            self.assertEqual((st, body), (200, "OK"))
            up = gw.uploads[0]
            self.assertEqual((up["ok"], up["data"], up["part_filename"], up["component"]),
                             (True, data, "kyvel.zip", "Kyvel Secure"))
            with open(up["saved"], "rb") as f:
                self.assertEqual(f.read(), data)
            # a body cut short of its closing boundary is refused and recorded as such
            st, _, _, _ = c.request("POST", "/quve/uploadlog/uploadlog.cgi?client_component=x",
                                    head + data, {"Content-type": "multipart/form-data, boundary=0xKhTmLbOuNdArY"})
            self.assertEqual(st, 400)
            self.assertEqual(gw.uploads[1]["error"], "closing boundary missing")


if __name__ == "__main__":
    unittest.main()
