"""Self-test of the gateway's host-check exchange. The client messages are
built here from the byte layout, independently of hostcheck.py's builder."""
import base64
import os
import re
import socket
import struct
import sys
import tempfile
import threading
import unittest
import zlib

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gateway  # noqa: E402
import hostcheck  # noqa: E402
import pki  # noqa: E402
from test_gateway import LOGIN, WELCOME, Client, credentials  # noqa: E402

TNC = "/quve-na/hc/tnchcupdate.cgi"
CERTDIR = None

# The client's inner stream for the 5-byte text "hello", written out by hand:
# 3300 group (12 + 24), the 3303 AVP (length 21, 3 bytes of padding), 3315.
HELLO_INNER = bytes.fromhex(
    "00000ce4" "c0000024" "00000583"
    "00000ce7" "c0000015" "00000583" "00058316" "68656c6c6f000000"
    "00000cf3" "80000010" "00000583" "00000001")


def setUpModule():
    global CERTDIR, _tmp
    _tmp = tempfile.TemporaryDirectory(prefix="kyvel-hctest-")
    CERTDIR = os.path.join(_tmp.name, "pki")
    pki.make_pki(CERTDIR)


def tearDownModule():
    _tmp.cleanup()


def client_inner(text, flags=0xC0, vendor=1411, mtype=0x00058316, version=None):
    n = len(text)
    if vendor is None:
        m = struct.pack(">III", 3303, (flags << 24) | (12 + n), mtype) + text
    else:
        m = struct.pack(">IIII", 3303, (flags << 24) | (16 + n), vendor, mtype) + text
    m += b"\0" * (-len(m) % 4)
    batch = struct.pack(">III", 3300, 0xC0000000 | (12 + len(m)), 1411) + m
    return batch + (version if version is not None else HELLO_INNER[-16:])


def client_msg(inner, code=22):
    value = struct.pack(">I", len(inner)) + zlib.compress(inner) if code == 22 else inner
    n = 12 + len(value)
    return struct.pack(">III", code, 0xC0000000 | n, 1411) + value + b"\0" * (-n % 4)


def client_body(conn_id, text, msg=None):
    raw = msg if msg is not None else client_msg(client_inner(text.encode()))
    return "connId=%d;timestamp=0;msg=%s;firsttime=1;" % (conn_id, base64.b64encode(raw).decode())


def read_reply(body):
    """(connId, texts, decoded) of a well-formed reply."""
    m = re.fullmatch(r"connId=(\d+)\n\nmsg=([A-Za-z0-9+/=\n]+)\n\n", body)
    assert m, repr(body)
    for line in m.group(2).split("\n"):
        assert len(line) <= 64, line
    d = hostcheck.decode(base64.b64decode(m.group(2).replace("\n", ""), validate=True))
    assert d["problems"] == [], d["problems"]
    return int(m.group(1)), [t.decode() for _, t in d["messages"]], d


class CodecTest(unittest.TestCase):
    def test_client_message_vector(self):
        self.assertEqual(len(HELLO_INNER), 52)
        self.assertEqual(client_inner(b"hello"), HELLO_INNER)
        self.assertEqual(hostcheck.inner_stream([b"hello"]), HELLO_INNER)
        self.assertEqual(HELLO_INNER[-16:], hostcheck.VERSION_AVP)
        msg = client_msg(HELLO_INNER)
        self.assertEqual(hostcheck.outer(HELLO_INNER), msg)
        self.assertEqual(msg[:12], struct.pack(">III", 22, 0xC0000000 | (16 + len(zlib.compress(HELLO_INNER))), 1411))
        self.assertEqual(msg[12:16], b"\0\0\0\x34")
        d = hostcheck.decode(msg)
        self.assertEqual((d["outer_code"], d["messages"], d["version"], d["problems"]),
                         (22, [(0x00058316, b"hello")], 1, []))
        # the plain form carries the same stream
        self.assertEqual(hostcheck.decode(client_msg(HELLO_INNER, 19))["inner"], HELLO_INNER)

    def test_unreadable_messages(self):
        good = client_msg(HELLO_INNER)
        z = zlib.compress(HELLO_INNER)
        cases = {
            "short": good[:7],
            "stored length 0": hostcheck.avp(22, b"\0\0\0\0" + z),
            "stored length 4 GiB": hostcheck.avp(22, b"\xff\xff\xff\xff" + z),
            "stored length too small": hostcheck.avp(22, b"\0\0\0\x10" + z),
            "value of 4 bytes": hostcheck.avp(22, b"\0\0\0\x34"),
            "bad zlib": hostcheck.avp(22, b"\0\0\0\x34" + z[:2] + bytes(b ^ 0x5A for b in z[2:])),
            "outer past the end": good[:5] + struct.pack(">I", len(good) + 8)[1:] + good[8:],
            "outer below its header": good[:5] + b"\0\0\x04" + good[8:],
            "two outer AVPs": good + good,
            "outer code 5": hostcheck.avp(5, HELLO_INNER),
            "trailing bytes": good + b"\0\0\0",
            "padding not zero": client_msg(HELLO_INNER[:32] + b"\0\0\x01" + HELLO_INNER[35:]),
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(hostcheck.DecodeError):
                    hostcheck.decode(data)

    def test_deviations_are_problems(self):
        v = HELLO_INNER[-16:]
        cases = {
            "3303 without V": (client_inner(b"hello", flags=0x40, vendor=None), "in the batch"),
            "3303 of another vendor": (client_inner(b"hello", vendor=311), "in the batch"),
            "3315 with V and M": (client_inner(b"hello", version=v[:4] + b"\xc0" + v[5:]), "version AVP"),
            "3315 missing": (client_inner(b"hello", version=b""), "version AVP"),
            "3315 not last": (client_inner(b"hello") + hostcheck.avp(3301, b"Accept-Language: en"), "version AVP"),
            "unknown AVP": (hostcheck.avp(4242, b"x") + client_inner(b"hello"), "unexpected inner AVP 4242"),
            "other message type": (client_inner(b"hello", mtype=0x00058317), "message type"),
        }
        for name, (inner, want) in cases.items():
            with self.subTest(name):
                d = hostcheck.decode(client_msg(inner))
                self.assertTrue(any(want in p for p in d["problems"]), d["problems"])

    def test_policy_texts(self):
        pol = {"policy": "Files", "provider": "file", "object_number": 4, "file": "<%HOME%>/a.txt",
               "cksum": "aa,bb", "sha256cksum": "cc", "flag": 1, "age": 3}
        self.assertEqual(hostcheck.policy_text([pol, "policy=Raw;object_number=2;provider=port;port2=80"]),
                         '<param name="parameter1" value="policy=Files;object_number=4;provider=file;'
                         'file4=<%HOME%>/a.txt;cksum4=aa,bb;sha256cksum=cc;flag4=1;age4=3">\n'
                         '<param name="parameter2" value="policy=Raw;object_number=2;provider=port;port2=80">')
        self.assertEqual(hostcheck.policy_text("<PARAM NAME=parameter1 VALUE=x>"), "<PARAM NAME=parameter1 VALUE=x>")
        pols, problems = hostcheck.parse_result("\npolicy:A\nstatus:OK\npolicy:B\nstatus:NOTOK\nerror:Required file not found\n")
        self.assertEqual(problems, [])
        self.assertEqual([(p["policy"], p["status"], p["error"]) for p in pols],
                         [("A", "OK", None), ("B", "NOTOK", "Required file not found")])
        self.assertEqual(hostcheck.verdict_of(pols), "partial")
        for bad in ("\npolicy:b\nstatus:OK\npolicy:B\nstatus:OK\n", "\npolicy:A\nstatus:OK",
                    "\npolicy:A\nstatus:FINE\n", "HC_PASSED"):
            with self.subTest(bad):
                self.assertNotEqual(hostcheck.parse_result(bad)[1], [])
        self.assertEqual(hostcheck.parse_result("\n"), ([], []))


class ExchangeCase(unittest.TestCase):
    def start(self, scenario, overrides=None):
        gw = gateway.Gateway(scenario, certdir=CERTDIR, overrides=overrides)
        gw.start()
        self.addCleanup(gw.stop)
        c = Client(gw)
        self.addCleanup(c.close)
        return gw, c

    def post(self, c, conn_id, text=None, body=None):
        st, _, _, reply = c.post(TNC, body if body is not None else client_body(conn_id, text))
        return st, reply

    def kinds(self, gw, kind):
        return [r for r in gw.requests if r.get("kind") == kind]


class ExchangeTest(ExchangeCase):
    def test_preauth_road(self):
        gw, c = self.start("hc_preauth", {"login": {"users": {"alice": "secret"}}})
        c.get("/")
        c.get(WELCOME)
        c.get(WELCOME)
        c.post("/quve-na/cc/ccupdate.cgi", "status=NOTOK")
        self.assertIn('<PARAM NAME="LoadHC" VALUE="1">', c.get("/quve-na/hc/hcupdate.cgi?policy=get&mode=preauth")[3])
        st, reply = self.post(c, 0, "policy request")
        self.assertEqual(st, 200)
        cid, texts, d = read_reply(reply)
        self.assertEqual(cid, 1001)
        self.assertEqual(texts, ['<param name="parameter1" value="policy=NoMarker;object_number=1;provider=file;'
                                 'file1=/nonexistent/kyvel-hc-marker;flag1=0">'])
        self.assertIsNone(d["result"])
        self.assertIn("\n", reply.split("msg=")[1].rstrip("\n"))    # the base64 wraps
        st, reply = self.post(c, 1001, "\npolicy:NoMarker\nstatus:OK\n")
        cid, texts, d = read_reply(reply)
        self.assertEqual((st, cid, texts, d["result"]), (200, 1002, [], 0))
        msgs = self.kinds(gw, "hc_message")
        self.assertEqual([(m["conn_id"], m["texts"][0], m["answer"], m["problems"], m["firsttime"], m["inner_len"])
                          for m in msgs],
                         [(0, "policy request", "policy", [], "1", len(client_inner(b"policy request"))),
                          (1001, "\npolicy:NoMarker\nstatus:OK\n", "end", [], "1",
                           len(client_inner(b"\npolicy:NoMarker\nstatus:OK\n")))])
        self.assertEqual(msgs[0]["conn"], msgs[1]["conn"])
        res = self.kinds(gw, "hc_result")[0]
        self.assertEqual((res["verdict"], res["policies"]),
                         ("passed", [{"policy": "NoMarker", "status": "OK", "error": None}]))
        end = self.kinds(gw, "hc_end")[0]
        self.assertEqual((end["verdict"], end["recommendation"], end["rounds"], end["remediations"]),
                         ("passed", 0, 1, 0))
        self.assertIn('name="realm"', c.get(WELCOME)[3])
        self.assertTrue(c.post(LOGIN, credentials())[2].startswith("/quve/starter0.cgi"))
        # the handshake is over: its last id takes no more messages
        self.assertEqual(self.post(c, 1002, "\npolicy:NoMarker\nstatus:OK\n")[0], 400)

    def test_rounds_and_connid_chain(self):
        gw, c = self.start("hc_rounds", {"hc": {"language": "Accept-Language: en"}})
        st, reply = self.post(c, 0, "policy request")
        cid1, texts, d = read_reply(reply)
        self.assertEqual(d["language"], "Accept-Language: en")
        self.assertIn("NoMarker", texts[0])
        # an id never handed out, and the opening id again, are refused
        for bad in (77, 0):
            self.assertEqual(self.post(c, bad, "\npolicy:NoMarker\nstatus:OK\n")[0], 400)
        st, reply = self.post(c, cid1, "\npolicy:NoMarker\nstatus:OK\n")
        cid2, texts, _ = read_reply(reply)
        self.assertIn("policy=Second", texts[0])
        self.assertEqual(self.post(c, cid1, "\npolicy:NoMarker\nstatus:OK\n")[0], 400)   # stale id
        st, reply = self.post(c, cid2, "\npolicy:NoMarker\nstatus:OK\npolicy:Second\nstatus:NOTOK\nerror:x\n")
        cid3, texts, d = read_reply(reply)
        self.assertEqual((texts, d["result"]), ([], 1))
        probs = [m["problems"] for m in self.kinds(gw, "hc_message") if m["answer"] == "refused"]
        self.assertEqual(len(probs), 3)
        self.assertIn("never handed out", probs[0][0])
        self.assertIn("expected", probs[2][0])
        self.assertEqual([r["verdict"] for r in self.kinds(gw, "hc_result")], ["passed", "partial"])
        self.assertEqual(self.kinds(gw, "hc_end")[0]["rounds"], 2)

    def test_remediation_and_nested_retry(self):
        gw, c = self.start("hc_remediate", {"hc": {"remediate": "DELETE=/tmp/a^/tmp/b|KILL=sleepy,0123"}})
        notok = "\npolicy:Required\nstatus:NOTOK\nerror:Required file not found\n"
        cid, texts, _ = read_reply(self.post(c, 0, "policy request")[1])
        cid, texts, _ = read_reply(self.post(c, cid, notok)[1])
        self.assertEqual(texts, ["REMEDIATE:DELETE=/tmp/a^/tmp/b|KILL=sleepy,0123"])
        # the client runs it and begins again with the id of that reply
        cid, texts, _ = read_reply(self.post(c, cid, "policy request")[1])
        self.assertIn("policy=Required", texts[0])
        cid, texts, d = read_reply(self.post(c, cid, notok)[1])
        self.assertEqual((texts, d["result"]), ([], 1))       # one remediation only
        self.assertEqual([r["text"] for r in self.kinds(gw, "hc_remediate")],
                         ["REMEDIATE:DELETE=/tmp/a^/tmp/b|KILL=sleepy,0123"])
        end = self.kinds(gw, "hc_end")[0]
        self.assertEqual((end["verdict"], end["rounds"], end["remediations"], end["exchange"]), ("failed", 2, 1, 1))

    def test_several_messages_in_one_answer(self):
        # answer 0 carries three policy messages, distinct copies of the round
        gw, c = self.start("hc_rounds", {"hc": {"per_reply": 3, "per_reply_at": [0]}})
        cid, texts, _ = read_reply(self.post(c, 0, "policy request")[1])
        self.assertEqual([re.search(r"policy=([^;]*)", t).group(1) for t in texts],
                         ["NoMarker", "NoMarker-2", "NoMarker-3"])
        ok = "\npolicy:NoMarker\nstatus:OK\n"
        cid, texts, _ = read_reply(self.post(c, cid, ok)[1])
        self.assertEqual(len(texts), 1)
        self.assertIn("policy=Second", texts[0])
        cid, texts, d = read_reply(self.post(c, cid, ok)[1])
        self.assertEqual((texts, d["result"]), ([], 0))
        # the answers still owed after the end are answered by the end again, one each
        for _ in range(2):
            cid, texts, d = read_reply(self.post(c, cid, ok)[1])
            self.assertEqual(texts, [])
        self.assertEqual(self.post(c, cid, ok)[0], 400)
        self.assertIn("already ended", self.kinds(gw, "hc_message")[-1]["problems"][0])

    def test_remediations_numbered(self):
        gw, c = self.start("hc_remediate", {"hc": {"remediate": "DELETE=/tmp/f{n}", "per_reply": 2,
                                                   "remediate_limit": 9}})
        notok = "\npolicy:Required\nstatus:NOTOK\nerror:Required file not found\n"
        cid, texts, _ = read_reply(self.post(c, 0, "policy request")[1])
        self.assertEqual(len(texts), 2)
        cid, texts, _ = read_reply(self.post(c, cid, notok)[1])
        self.assertEqual(texts, ["REMEDIATE:DELETE=/tmp/f1", "REMEDIATE:DELETE=/tmp/f2"])
        self.assertEqual([r["text"] for r in self.kinds(gw, "hc_remediate")],
                         ["REMEDIATE:DELETE=/tmp/f1", "REMEDIATE:DELETE=/tmp/f2"])

    def test_remediation_filled_and_recorded_cut(self):
        gw, c = self.start("hc_remediate", {"hc": {"remediate": "DELETE=/tmp/a{fill}|KILL=x",
                                                   "fill": {"text": "^", "count": 5}, "record_max": 12}})
        notok = "\npolicy:Required\nstatus:NOTOK\nerror:Required file not found\n"
        cid, texts, _ = read_reply(self.post(c, 0, "policy request")[1])
        cid, texts, _ = read_reply(self.post(c, cid, notok)[1])
        self.assertEqual(texts, ["REMEDIATE:DELETE=/tmp/a^^^^^|KILL=x"])
        self.assertEqual([r["text"] for r in self.kinds(gw, "hc_remediate")], ["REMEDIATE:DE..."])

    def test_enforce(self):
        notok = "\npolicy:Required\nstatus:NOTOK\nerror:Required file not found\n"
        ok = "\npolicy:Required\nstatus:OK\n"
        for result, want in ((notok, WELCOME + "?p=no-access"), (ok, None)):
            with self.subTest(result):
                gw, c = self.start("hc_enforce")
                c.get("/")
                c.get(WELCOME)
                cid, _, _ = read_reply(self.post(c, 0, "policy request")[1])
                read_reply(self.post(c, cid, result)[1])
                path = c.post(LOGIN, credentials())[2]
                if want:
                    self.assertEqual(path, want)
                    self.assertEqual(gw.find(path=LOGIN, method="POST")[-1]["notes"]["hc_refused"], "failed")
                else:
                    self.assertTrue(path.startswith("/quve/starter0.cgi"), path)
        # post-auth: the continuation asks for the check again
        gw, c = self.start("hc_postauth", {"hc": {"enforce": True}})
        c.get("/")
        c.get(WELCOME)
        path = c.post(LOGIN, credentials())[2]
        pid = re.search(r"id=(\w+)", path).group(1)
        cid, _, _ = read_reply(self.post(c, 0, "policy request")[1])
        read_reply(self.post(c, cid, "\npolicy:NoMarker\nstatus:NOTOK\nerror:found\n")[1])
        self.assertEqual(c.get(LOGIN + "?loginmode=mode_postAuth&postauth=" + pid)[2],
                         WELCOME + "?p=preauth&id=%s&signinRealmId=3" % pid)

    def test_new_preauth_cookie_on_the_end(self):
        gw, c = self.start("hc_enforce", {"hc": {"set_preauth": True}})
        c.get("/")
        c.get(WELCOME)
        old = c.jar["QSPREAUTH"]
        cid, _, _ = read_reply(self.post(c, 0, "policy request")[1])
        self.assertEqual(c.jar["QSPREAUTH"], old)
        read_reply(self.post(c, cid, "\npolicy:Required\nstatus:NOTOK\nerror:e\n")[1])
        self.assertNotEqual(c.jar["QSPREAUTH"], old)
        self.assertEqual(self.kinds(gw, "hc_end")[0]["preauth_cookie"], c.jar["QSPREAUTH"])
        self.assertEqual(c.post(LOGIN, credentials())[2], WELCOME + "?p=no-access")

    def test_endless(self):
        for fault, want in (("endless_rounds", "policy=NoMarker"), ("endless_remediate", "REMEDIATE:DELETE=/x")):
            with self.subTest(fault):
                gw, c = self.start("hc_preauth", {"hc": {"fault": fault, "remediate": "DELETE=/x"}})
                cid = 0
                text = "policy request"
                for _ in range(6):
                    cid, texts, _ = read_reply(self.post(c, cid, text)[1])
                    self.assertIn(want, texts[0])
                    text = "policy request" if fault == "endless_remediate" else "\npolicy:NoMarker\nstatus:NOTOK\nerror:e\n"
                self.assertEqual(self.kinds(gw, "hc_end"), [])

    def test_generated_policies(self):
        gen = {"generate": 3, "policy": {"policy": "P{i}", "provider": "port", "port": "{i}0", "flag": 0}}
        gw, c = self.start("hc_preauth", {"hc": {"fault": "endless_rounds",
                                                 "rounds": [[gen, {"generate": 1, "pad": 4, "policy": {}}]]}})
        cid, texts, _ = read_reply(self.post(c, 0, "policy request")[1])
        values = re.findall(r'<param name="parameter(\d)" value="([^"]*)">', texts[0])
        self.assertEqual(values, [
            ("1", "policy=P1;object_number=1;provider=port;port1=10;flag1=0"),
            ("2", "policy=P2;object_number=2;provider=port;port2=20;flag2=0"),
            ("3", "policy=P3;object_number=3;provider=port;port3=30;flag3=0"),
            ("4", "policy=G4xxxx;object_number=4;provider=file")])
        # the next answer's policies are new ones
        cid, texts, _ = read_reply(self.post(c, cid, "\npolicy:P1\nstatus:OK\n")[1])
        self.assertEqual(re.findall(r"policy=([^;]*)", texts[0]), ["P5", "P6", "P7", "G8xxxx"])

    def test_large_result_cut_in_records(self):
        name = "N" * (3 << 20)
        big = "\npolicy:%s\nstatus:OK\n" % name
        for inflate_max, status in ((None, 400), (4 << 20, 200)):
            with self.subTest(inflate_max=inflate_max):
                gw, c = self.start("hc_preauth", {"hc": {"inflate_max": inflate_max, "record_max": 16}})
                cid, _, _ = read_reply(self.post(c, 0, "policy request")[1])
                self.assertEqual(self.post(c, cid, big)[0], status)
                msg = self.kinds(gw, "hc_message")[-1]
                if status == 400:
                    self.assertIn("stored length", msg["problems"][0])
                    continue
                self.assertEqual(msg["texts"], [big[:16] + "..."])
                res = self.kinds(gw, "hc_result")[0]
                self.assertEqual((res["text_len"], res["text"], res["policies"][0]["policy"], res["verdict"]),
                                 (len(big), big[:16] + "...", name[:16] + "...", "passed"))

    def test_client_faults_refused(self):
        good = client_body(0, "policy request")
        b64 = good.split("msg=")[1].split(";")[0]
        cases = {
            "connId missing": ("timestamp=0;msg=%s;firsttime=1;" % b64, "connId"),
            "connId empty": ("connId=;timestamp=0;msg=%s;firsttime=1;" % b64, "connId"),
            "fields swapped": ("timestamp=0;connId=0;msg=%s;firsttime=1;" % b64, "order"),
            "timestamp not 0": (good.replace("timestamp=0", "timestamp=5"), "body is not"),
            "firsttime missing": (good.replace("firsttime=1;", ""), "body is not"),
            "no final ;": (good[:-1], "body is not"),
            "escaped base64": (good.replace("msg=", "msg=%2B%2F%3D"), "msg: "),
            "odd base64": (good.replace(b64, b64[:-1]), "base64 length"),
            "verdict word": (client_body(0, "HC_PASSED"), "verdict word"),
            "plain 19": (client_body(0, "", msg=client_msg(client_inner(b"policy request"), 19)), "always compresses"),
            "two messages": (client_body(0, "", msg=client_msg(hostcheck.inner_stream([b"policy request", b"x"]))),
                             "2 collector messages"),
            "not compress() output": (client_body(0, "", msg=hostcheck.avp(22, struct.pack(
                ">I", len(client_inner(b"policy request"))) + zlib.compress(client_inner(b"policy request"), 9))),
                "default level"),
        }
        gw, c = self.start("hc_preauth")
        for name, (body, want) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.post(c, 0, body=body)[0], 400)
                m = self.kinds(gw, "hc_message")[-1]
                self.assertEqual(m["answer"], "refused")
                self.assertTrue(any(want in p for p in m["problems"]), m["problems"])
        # not strict: the deviation is recorded and the exchange goes on
        gw, c = self.start("hc_preauth", {"hc": {"strict": False}})
        st, reply = self.post(c, 0, body=cases["plain 19"][0])
        self.assertEqual(read_reply(reply)[0], 1001)
        self.assertIn("always compresses", self.kinds(gw, "hc_message")[0]["problems"][0])


def unb64(text):
    return base64.b64decode(text.replace("\n", ""))


def outer_value(raw):
    code, fl = struct.unpack_from(">II", raw)
    return code, fl >> 24, fl & 0xFFFFFF, raw[12:]


class ReplyFaultTest(ExchangeCase):
    def reply_with(self, fault, at=0):
        gw, c = self.start("hc_preauth", {"hc": {"fault": fault, "fault_at": at}})
        return gw, c, self.post(c, 0, "policy request")

    def test_reply_faults(self):
        def msg_of(body):
            return body.split("msg=")[1].rstrip("\n")

        def inner_of(body):
            code, _, _, value = outer_value(unb64(msg_of(body)))
            return zlib.decompress(value[4:]) if code == 22 else value

        def batch_avps(body):
            inner = inner_of(body)
            n = struct.unpack_from(">I", inner, 4)[0] & 0xFFFFFF
            return inner[12:n]

        checks = {
            "connid_missing": lambda b: "connId=" not in b and b.startswith("msg="),
            "connid_empty": lambda b: b.startswith("connId=\n\nmsg="),
            "connid_no_blank": lambda b: re.match(r"connId=1001\nmsg=", b) is not None,
            "msg_no_blank": lambda b: b.startswith("connId=1001\n\n") and b.endswith("\n") and not b.endswith("\n\n"),
            "no_blank": lambda b: "\n\n" not in b,
            "no_msg": lambda b: b == "connId=1001\n\n",
            "extra_text": lambda b: b.startswith("status=checked\n\nconnId=1001\n\n") and b.endswith("\n\ntrailer\n"),
            "base64_odd": lambda b: len(msg_of(b).replace("\n", "")) % 4 != 0,
            "base64_bad": lambda b: "*" in msg_of(b),
            "plain19": lambda b: outer_value(unb64(msg_of(b)))[0] == 19 and b"policy=NoMarker" in inner_of(b),
            "plain_big": lambda b: outer_value(unb64(msg_of(b)))[0] == 19 and len(inner_of(b)) > (1 << 20)
                and b"policy=NoMarker" in inner_of(b),
            "bad_zlib": lambda b: self.assertRaises(zlib.error, inner_of, b) is None,
            "len_zero": lambda b: outer_value(unb64(msg_of(b)))[3][:4] == b"\0\0\0\0",
            "len_huge": lambda b: outer_value(unb64(msg_of(b)))[3][:4] == b"\xff\xff\xff\xff",
            "outer_overlong": lambda b: outer_value(unb64(msg_of(b)))[2] > len(unb64(msg_of(b))),
            "outer_short": lambda b: outer_value(unb64(msg_of(b)))[2] == 4,
            "truncated": lambda b: outer_value(unb64(msg_of(b)))[2] > len(unb64(msg_of(b))),
            "unknown_avps": lambda b: struct.unpack_from(">I", inner_of(b))[0] == 4242
                and b"policy=NoMarker" in inner_of(b),
            "3303_no_v": lambda b: struct.unpack_from(">II", batch_avps(b))[0] == 3303
                and struct.unpack_from(">II", batch_avps(b))[1] >> 24 == 0x40,
            "3303_other_vendor": lambda b: struct.unpack_from(">III", batch_avps(b))[2] == 311,
            "avp18_7": lambda b: hostcheck.avp(18, b"\0\0\0\x07") in inner_of(b),
            "nul_text": lambda b: b"\0" in batch_avps(b)[16:].rstrip(b"\0"),
        }
        for fault, check in checks.items():
            with self.subTest(fault):
                gw, c, (st, body) = self.reply_with(fault)
                self.assertEqual(st, 200)
                self.assertTrue(check(body), repr(body))
                self.assertEqual(self.kinds(gw, "hc_message")[0]["fault"], fault)

    def test_fault_at_and_count(self):
        gw, c = self.start("hc_rounds", {"hc": {"fault": "status500", "fault_at": 1}})
        cid, _, _ = read_reply(self.post(c, 0, "policy request")[1])
        st, body = self.post(c, cid, "\npolicy:NoMarker\nstatus:OK\n")
        self.assertEqual(st, 500)
        # one fault only: the next handshake is answered whole
        self.assertIn("NoMarker", read_reply(self.post(c, 0, "policy request")[1])[1][0])
        self.assertEqual([m["fault"] for m in self.kinds(gw, "hc_message")], [None, "status500", None])

    def test_hold_until_released(self):
        with tempfile.TemporaryDirectory() as d:
            gw, c = self.start("hc_rounds", {"hc": {"hold_at": [1], "hold_dir": d}})
            cid, _, _ = read_reply(self.post(c, 0, "policy request")[1])
            answer = {}
            t = threading.Thread(target=lambda: answer.update(r=self.post(c, cid, "\npolicy:NoMarker\nstatus:OK\n")))
            t.start()
            hold = gw.wait_for(lambda recs: [r for r in recs if r.get("kind") == "hc_hold"], 60)
            self.assertEqual(hold[0]["release"], os.path.join(d, "release-1"))
            self.assertEqual(answer, {})     # held: the result is recorded, its answer not sent
            self.assertTrue(self.kinds(gw, "hc_result"))
            open(hold[0]["release"], "w").close()
            t.join(30)
            self.assertIn("policy=Second", read_reply(answer["r"][1])[1][0])

    def test_chain_after_withheld_ids(self):
        # the next POST carries the id before an answer that withheld it; an
        # id without its empty line is still read (its value runs to the empty
        # line after msg=, and its leading digits count); nothing else
        for fault, ok, bad in (("connid_empty", [1001], [1002]), ("connid_no_blank", [1002], [1001, 1003])):
            for cid in ok + bad:
                with self.subTest(fault=fault, cid=cid):
                    gw, c = self.start("hc_rounds", {"hc": {"fault": fault, "fault_at": 1}})
                    read_reply(self.post(c, 0, "policy request")[1])
                    self.assertEqual(self.post(c, 1001, "\npolicy:NoMarker\nstatus:OK\n")[0], 200)
                    st, _ = self.post(c, cid, "\npolicy:NoMarker\nstatus:OK\npolicy:Second\nstatus:OK\n")
                    self.assertEqual(st, 200 if cid in ok else 400)

    def test_filled_reply_cut_by_the_client(self):
        n = 8 << 20
        gw = gateway.Gateway("hc_preauth", overrides={"tnc": {"replies": ["connId=1\n\nmsg={fill}\n\n"],
                                                              "fill": {"text": "A", "count": n}}}, plain=True)
        gw.start()
        self.addCleanup(gw.stop)
        s = socket.create_connection(("127.0.0.1", gw.port))
        self.addCleanup(s.close)
        body = client_body(0, "policy request").encode()
        s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (TNC.encode(), len(body), body))
        s.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        want = len("connId=1\n\nmsg=\n\n") + n
        self.assertIn(b"Content-Length: %d\r\n" % want, head)
        self.assertTrue(head.split(b"\r\n\r\n", 1)[1].startswith(b"connId=1\n\nmsg=AAAA"))
        # a client that stops reading and resets the connection
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        cut = gw.wait_for(lambda recs: [r for r in recs if r.get("kind") == "response_cut"], 60)
        self.assertTrue(cut)
        self.assertEqual((cut[0]["path"], cut[0]["body_len"]), (TNC, want))

    def test_stall(self):
        gw = gateway.Gateway("hc_preauth", overrides={"hc": {"fault": "stall"}}, plain=True)
        gw.start()
        self.addCleanup(gw.stop)
        s = socket.create_connection(("127.0.0.1", gw.port))
        self.addCleanup(s.close)
        body = client_body(0, "policy request").encode()
        s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (TNC.encode(), len(body), body))
        self.assertTrue(gw.wait_for(lambda recs: any(r.get("kind") == "hc_message" for r in recs), 60))
        gw.stop()   # ends the stall: the connection closes without a byte of answer
        s.settimeout(30)
        self.assertEqual(s.recv(100), b"")


if __name__ == "__main__":
    unittest.main()
