"""Self-test of the gateway's pages for a browser: check pages that move on
once a host-check verdict exists, the self-submitting starter page, and the
tunnel ended by a sign-out."""
import os
import re
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gateway  # noqa: E402
import pki  # noqa: E402
import test_channel  # noqa: E402
import test_gateway  # noqa: E402
from test_gateway import LOGIN, WELCOME, Client, credentials  # noqa: E402
from test_hostcheck import TNC, client_body, read_reply  # noqa: E402

CERTDIR = None
BROWSER = {"browser": {"pages": True}, "login": {"users": {"alice": "secret"}}}


def setUpModule():
    global CERTDIR, _tmp
    _tmp = tempfile.TemporaryDirectory(prefix="kyvel-browsertest-")
    CERTDIR = os.path.join(_tmp.name, "pki")
    pki.make_pki(CERTDIR, ["gw.kyvel.test", "localhost"], ["127.0.0.1"])
    test_channel.CERTDIR = CERTDIR


def tearDownModule():
    _tmp.cleanup()


def merged(*parts):
    out = {}
    for p in parts:
        for k, v in p.items():
            out[k] = dict(out.get(k, {}), **v) if isinstance(v, dict) else v
    return out


class BrowserCase(unittest.TestCase):
    def start(self, scenario, overrides):
        gw = gateway.Gateway(scenario, certdir=CERTDIR, overrides=overrides)
        gw.start()
        self.addCleanup(gw.stop)
        c = Client(gw)
        self.addCleanup(c.close)
        return gw, c

    def exchange(self, c):
        """The client program's host-check exchange, with the browser's cookies."""
        st, reply = c.post(TNC, client_body(0, "policy request"))[0::3]
        self.assertEqual(st, 200)
        cid = read_reply(reply)[0]
        st, reply = c.post(TNC, client_body(cid, "\npolicy:NoMarker\nstatus:OK\n"))[0::3]
        self.assertEqual(st, 200)
        self.assertEqual(read_reply(reply)[2]["result"], 0)

    def assert_checking(self, body):
        self.assertIn("Checking your computer", body)
        self.assertRegex(body, r"setTimeout\(function \(\) \{ location\.reload\(\); \}, 300\)")
        self.assertNotIn('name="password"', body)


class CheckPagesTest(BrowserCase):
    def test_preauth_page_waits_for_the_verdict_then_shows_the_form(self):
        gw, c = self.start("preauth", BROWSER)
        self.assertEqual(c.get("/")[2], WELCOME)
        st, _, _, body = c.get(WELCOME)
        self.assertEqual(st, 200)
        self.assert_checking(body)
        tok = c.jar["QSPREAUTH"]
        # reloads before the check keep the page and the cookie
        st, _, _, body = c.get(WELCOME)
        self.assert_checking(body)
        self.assertEqual(c.jar["QSPREAUTH"], tok)
        # a verdict for another cookie does not count
        saved = dict(c.jar)
        c.jar["QSPREAUTH"] = "OTHER"
        self.exchange(c)
        c.jar = saved
        self.assert_checking(c.get(WELCOME)[3])
        self.exchange(c)
        st, _, _, body = c.get(WELCOME)
        self.assertEqual(st, 200)
        self.assertIn('name="password"', body)
        self.assertTrue(c.post(LOGIN, credentials())[2].startswith("/quve/starter0.cgi"))

    def test_without_browser_pages_the_form_comes_at_once(self):
        _, c = self.start("preauth", {"login": {"users": {"alice": "secret"}}})
        c.get("/")
        self.assertIn('name="password"', c.get(WELCOME)[3])

    def test_postauth_page_moves_on_through_the_starter_page(self):
        gw, c = self.start("postauth", merged(BROWSER, {"postauth": {"next": "starter0"}}))
        c.get("/")
        c.get(WELCOME)
        st, _, path, _ = c.post(LOGIN, credentials())
        self.assertEqual(st, 302)
        m = re.fullmatch(re.escape(WELCOME) + r"\?p=preauth&id=(\w+)&signinRealmId=3", path)
        self.assertTrue(m, path)
        pending = m.group(1)
        tok = c.jar["QSPREAUTH"]
        self.assert_checking(c.get(path)[3])
        self.assert_checking(c.get(path)[3])
        self.assertEqual(c.jar["QSPREAUTH"], tok)
        self.assertNotIn("QSID", c.jar)
        self.exchange(c)
        st, _, cont, _ = c.get(path)
        self.assertEqual((st, cont), (302, LOGIN + "?loginmode=mode_postAuth&postauth=" + pending))
        st, _, starter, _ = c.get(cont)
        self.assertEqual(st, 302)
        self.assertTrue(starter.startswith("/quve/starter0.cgi?check=yes&signin=" + pending), starter)
        self.assertNotIn("QSID", c.jar)
        st, _, _, body = c.get(starter)
        self.assertEqual(st, 200)
        # the page fills in and posts its own form
        script = body[body.index("<script>"):body.index("</script>")]
        self.assertIn("f.submit()", script)
        self.assertIn("f.action = location.href", script)    # the form's own action has no sign-in id
        self.assertIn("tz_offset.value", script)
        self.assertIn("clienttime.value", script)
        self.assertLess(body.index('name="frmStarter"'), body.index("<script>"))
        xsauth = re.search(r'name="xsauth" value="(\w+)"', body).group(1)
        form = "tz_offset=60&clienttime=1700000000&xsauth=%s&check=yes" % xsauth
        st, _, home, _ = c.post(starter, form)
        self.assertEqual((st, home), (302, "/quve/home/index.cgi"))
        self.assertTrue(gw.sessions.valid(c.jar["QSID"]))

    def test_postauth_page_without_browser_pages_is_unchanged(self):
        _, c = self.start("postauth", {"login": {"users": {"alice": "secret"}}})
        c.get("/")
        c.get(WELCOME)
        path = c.post(LOGIN, credentials())[2]
        self.exchange(c)
        st, _, _, body = c.get(path)
        self.assertEqual(st, 200)
        self.assertNotIn("location.reload", body)


class SignOutTest(unittest.TestCase):
    def test_sign_out_ends_the_sessions_tunnel(self):
        for end in (True, False):
            with self.subTest(end_tunnel=end):
                gw = gateway.Gateway("tunnel_ssl", certdir=CERTDIR,
                                     overrides={"sessions": {"preset": [test_channel.GOOD]},
                                                "logout": {"end_tunnel": end}}).start()
                self.addCleanup(gw.stop)
                k = test_channel.MiniClient(gw.port, 4)
                self.addCleanup(k.close)
                self.assertEqual(k.open(), 0)
                self.assertTrue(gw.wait_for(lambda recs: any(r["kind"] == "kmp_sent" for r in recs), 5))
                c = Client(gw)
                self.addCleanup(c.close)
                c.jar["QSID"] = test_channel.GOOD
                self.assertEqual(c.get("/quve-na/auth/logout.cgi")[0], 302)
                drops = [r for r in gw.requests if r["kind"] == "kmp_drop"]
                if end:
                    self.assertEqual([(d["action"], d["why"]) for d in drops], [("close_notify", "signout")])
                    # the connection ends: a reconnection meets the ended session
                    with self.assertRaises(EOFError):
                        while True:
                            k.read(1)
                else:
                    self.assertEqual(drops, [])


class ReportTest(BrowserCase):
    def test_pages_a_browser_gets_report_by_the_gateways_address(self):
        gw, c = self.start("basic", {"browser": {"report": True}})
        mozilla = {"User-Agent": "Mozilla/5.0 (X11)"}
        st, _, _, body = c.request("GET", WELCOME, headers=mozilla)
        self.assertEqual(st, 200)
        self.assertIn('fetch("https://127.0.0.1:%d/quve-na/shown"' % gw.port, body)
        self.assertLess(body.index("requestAnimationFrame"), body.index("</body>"))
        self.assertIn('name="password"', body)
        # other agents (the host-check child) get the page as it stands
        self.assertNotIn("requestAnimationFrame", c.get(WELCOME)[3])
        c.jar.clear()
        self.assertEqual(c.post("/quve-na/shown", '{"path": "/p", "title": "Sign In", "fields": "a=1"}')[0], 204)
        shown = [r for r in gw.requests if r["kind"] == "shown"]
        self.assertEqual([(r["shown_path"], r["shown_title"], r["shown_fields"]) for r in shown],
                         [("/p", "Sign In", "a=1")])

    def test_without_report_a_browser_gets_the_page_as_it_stands(self):
        _, c = self.start("basic", {})
        body = c.request("GET", WELCOME, headers={"User-Agent": "Mozilla/5.0 (X11)"})[3]
        self.assertIn('name="password"', body)
        self.assertNotIn("requestAnimationFrame", body)

if __name__ == "__main__":
    unittest.main()
