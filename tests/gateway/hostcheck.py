"""Host-check exchange of the test gateway: the AVP codec, the gateway's side
of the handshake (policy request, policies, result text, remediation, end) and
the faults a test may ask for. Driven by the scenario's "hc" section."""
import base64
import os
import re
import struct
import threading
import time
import zlib

from gateway import TAKEN, Response, redirect

VENDOR = 1411
OTHER_VENDOR = 311
MSG_TYPE = 0x00058316
FLAG_V, FLAG_M = 0x80, 0x40

AVP_RESULT = 18
AVP_PLAIN = 19
AVP_COMPRESSED = 22
AVP_BATCH = 3300
AVP_LANGUAGE = 3301
AVP_MESSAGE = 3303
AVP_REMEDIATION = 3312
AVP_VERSION = 3315

# The version AVP as every sender writes it: V only, vendor 1411, value 1.
VERSION_AVP = bytes.fromhex("00000cf3" "80000010" "00000583" "00000001")

POLICY_REQUEST = "policy request"
VERDICT_WORDS = ("HC_PASSED", "HC_FAILED", "HC_PARTIALLY_PASSED")
INFLATE_MAX = 1 << 20

BODY_RE = re.compile(r"connId=(\d+);timestamp=0;msg=([A-Za-z0-9+/]*={0,2});firsttime=1;")
RESULT_RE = re.compile(r"\npolicy:([^\n]*)\nstatus:(OK|NOTOK)(?:\nerror:([^\n]*))?")


# -- AVP codec ------------------------------------------------------------------

def avp(code, value, flags=FLAG_V | FLAG_M, vendor=VENDOR, length=None):
    """One AVP with its padding. vendor None writes no vendor id (and clears
    V in the header length); length overrides the header's length field."""
    if vendor is None:
        head = 8
        hdr = struct.pack(">II", code, 0)
    else:
        head = 12
        hdr = struct.pack(">III", code, 0, vendor)
    n = head + len(value) if length is None else length
    hdr = hdr[:4] + struct.pack(">I", (flags << 24) | (n & 0xFFFFFF)) + hdr[8:]
    pad = (-(head + len(value))) % 4
    return hdr + value + b"\0" * pad


def message_avp(text, mtype=MSG_TYPE, flags=FLAG_V | FLAG_M, vendor=VENDOR):
    return avp(AVP_MESSAGE, struct.pack(">I", mtype) + text, flags=flags, vendor=vendor)


def inner_stream(texts, language=None, result=None, batch_extra=b"", head_extra=b"",
                 tail_extra=b"", msg_flags=FLAG_V | FLAG_M, msg_vendor=VENDOR):
    """The inner stream in the order every sender writes it."""
    msgs = b"".join(message_avp(t, flags=msg_flags, vendor=msg_vendor) for t in texts)
    out = head_extra + avp(AVP_BATCH, batch_extra + msgs)
    if language is not None:
        out += avp(AVP_LANGUAGE, language)
    out += tail_extra
    if result is not None:
        out += avp(AVP_RESULT, struct.pack(">I", result))
    return out + VERSION_AVP


def outer(inner, compress=True, stored_len=None, mangle=None):
    if not compress:
        return avp(AVP_PLAIN, inner)
    z = zlib.compress(inner)
    if mangle:
        z = mangle(z)
    n = len(inner) if stored_len is None else stored_len
    return avp(AVP_COMPRESSED, struct.pack(">I", n) + z)


class DecodeError(ValueError):
    pass


def _walk(data):
    """Yields (code, flags, vendor, value, header_len, declared_len, raw) for
    each AVP of data; raises DecodeError on one that does not fit."""
    off = 0
    while off < len(data):
        if len(data) - off < 8:
            raise DecodeError("%d stray bytes at offset %d" % (len(data) - off, off))
        code, fl = struct.unpack_from(">II", data, off)
        flags, n = fl >> 24, fl & 0xFFFFFF
        head = 12 if flags & FLAG_V else 8
        if n < head or off + n > len(data):
            raise DecodeError("AVP %d at offset %d: length %d does not fit" % (code, off, n))
        vendor = struct.unpack_from(">I", data, off + 8)[0] if head == 12 else None
        padded = (n + 3) & ~3
        if off + padded > len(data):
            raise DecodeError("AVP %d at offset %d: padding missing" % (code, off))
        if any(data[off + n:off + padded]):
            raise DecodeError("AVP %d at offset %d: padding not zero" % (code, off))
        yield code, flags, vendor, data[off + head:off + n], head, n, data[off:off + padded]
        off += padded


def decode(data, strict=True, inflate_max=INFLATE_MAX):
    """Decodes one message. Returns a dict: outer_code, inner (bytes),
    messages [(type, bytes)], language, result, version, problems. Anything
    that makes the message unreadable raises DecodeError; with strict, any
    deviation from the canonical form is listed in problems. inflate_max
    bounds the stored length of a compressed message."""
    problems = []
    if len(data) < 8:
        raise DecodeError("message of %d bytes" % len(data))
    avps = list(_walk(data))
    if len(avps) != 1:
        raise DecodeError("%d outer AVPs" % len(avps))
    code, flags, vendor, value, _, _, _ = avps[0]
    if (flags, vendor) != (FLAG_V | FLAG_M, VENDOR):
        problems.append("outer AVP flags 0x%02x vendor %r" % (flags, vendor))
    if code == AVP_COMPRESSED:
        if len(value) <= 4:
            raise DecodeError("compressed value of %d bytes" % len(value))
        n = struct.unpack_from(">I", value)[0]
        if n == 0 or n > inflate_max:
            raise DecodeError("stored length %d" % n)
        try:
            d = zlib.decompressobj()
            inner = d.decompress(value[4:], n + 1)
            if not d.eof or d.unused_data or d.unconsumed_tail:
                raise DecodeError("zlib stream not ended where the value ends")
        except zlib.error as e:
            raise DecodeError("zlib: %s" % e)
        if len(inner) != n:
            raise DecodeError("stored length %d, inflated %d" % (n, len(inner)))
        if value[4:] != zlib.compress(inner):
            problems.append("not zlib compress() output at the default level")
    elif code == AVP_PLAIN:
        inner = value
    else:
        raise DecodeError("outer AVP code %d" % code)
    out = {"outer_code": code, "inner": inner, "messages": [], "language": None,
           "result": None, "version": None, "problems": problems}
    items = list(_walk(inner))
    if not items or items[-1][6] != VERSION_AVP:
        problems.append("inner stream does not end with the version AVP 00000cf3 80000010 00000583 00000001")
    for code, flags, vendor, value, _, _, raw in items:
        if code == AVP_BATCH:
            for c2, f2, v2, val2, _, _, _ in _walk(value):
                if c2 != AVP_MESSAGE or not f2 & FLAG_V or v2 != VENDOR or len(val2) < 4:
                    problems.append("AVP %d flags 0x%02x vendor %r in the batch" % (c2, f2, v2))
                    continue
                out["messages"].append((struct.unpack_from(">I", val2)[0], val2[4:]))
        elif code == AVP_LANGUAGE:
            out["language"] = value.decode("latin-1")
        elif code == AVP_RESULT and len(value) >= 4:
            out["result"] = struct.unpack_from(">I", value)[0]
        elif code == AVP_VERSION and len(value) >= 4:
            out["version"] = struct.unpack_from(">I", value)[0]
        else:
            problems.append("unexpected inner AVP %d" % code)
    for t, _ in out["messages"]:
        if t != MSG_TYPE:
            problems.append("message type 0x%08x" % t)
    if strict:
        canon = inner_stream([m for _, m in out["messages"]], language=None
                             if out["language"] is None else out["language"].encode("latin-1"),
                             result=out["result"])
        if inner != canon:
            problems.append("inner stream differs from the canonical %d bytes" % len(canon))
    return out


# -- policy and remediation texts -------------------------------------------------

NUMBERED = ("file", "process", "port", "cksum", "flag", "age")


def param_value(policy, index):
    """The value of one parameter element for a policy given as a dict (see
    the notes) or a string (taken as it is)."""
    if isinstance(policy, str):
        return policy
    p = dict(policy)
    n = p.pop("object_number", index)
    items = [("policy", p.pop("policy", "P%d" % index)), ("object_number", n),
             ("provider", p.pop("provider", "file"))]
    for k, v in p.items():
        items.append((k + str(n) if k in NUMBERED else k, v))
    return ";".join("%s=%s" % (k, v) for k, v in items)


def generated(round_, counter):
    """The round with each generator {"generate": N, "policy": {...}, "pad": K}
    replaced by N policies: "{i}" in a string value becomes a number that
    counter (a one-element list) makes new for each policy, and K further
    characters "x" lengthen the policy name."""
    out = []
    for p in round_:
        if not (isinstance(p, dict) and "generate" in p):
            out.append(p)
            continue
        for _ in range(int(p["generate"])):
            counter[0] += 1
            q = {k: v.replace("{i}", str(counter[0])) if isinstance(v, str) else v
                 for k, v in p["policy"].items()}
            q["policy"] = q.get("policy", "G{i}").replace("{i}", str(counter[0])) + "x" * int(p.get("pad", 0))
            out.append(q)
    return out


def policy_text(round_, copy=1, counter=None):
    """The policy message of a round; copy k > 1 names each dict policy P
    "P-k", so that several copies in one answer are distinct policies.
    counter numbers generated policies (see generated)."""
    if round_ is None:
        round_ = DEFAULT_ROUNDS[0]
    if isinstance(round_, str):
        return round_
    round_ = generated(round_, counter if counter is not None else [0])
    if copy > 1:
        round_ = [p if isinstance(p, str) else dict(p, policy="%s-%d" % (p.get("policy", "P%d" % i), copy))
                  for i, p in enumerate(round_, 1)]
    return "\n".join('<param name="parameter%d" value="%s">' % (i, param_value(p, i))
                     for i, p in enumerate(round_, 1))


def per_reply(c, index):
    """How many collector messages answer number index carries."""
    at = c.get("per_reply_at")
    return int(c.get("per_reply", 1)) if at is None or index in at else 1


def parse_result(text):
    """Result text -> (policies, problems)."""
    problems = []
    pols = []
    if not text.endswith("\n"):
        problems.append("result text without its final line feed")
    pos = 0
    for m in RESULT_RE.finditer(text):
        if m.start() != pos:
            problems.append("unexpected text at %d" % pos)
        pos = m.end()
        pols.append({"policy": m.group(1), "status": m.group(2), "error": m.group(3)})
    if text[pos:] != "\n":
        problems.append("unexpected text at %d" % pos)
    names = [p["policy"].encode("latin-1") for p in pols]
    if names != sorted(names):
        problems.append("policies not in byte order")
    return pols, problems


def verdict_of(pols):
    bad = sum(1 for p in pols if p["status"] == "NOTOK")
    if bad == 0:
        return "passed"
    return "failed" if bad == len(pols) else "partial"


# -- the exchange -------------------------------------------------------------------

class Exchange:
    def __init__(self, number):
        self.number = number
        self.expect = (0,)       # the connIds the next POST may carry
        self.round = 0
        self.remediations = 0     # remediation messages sent
        self.rounds = 0
        self.ended = False
        self.sent = 0             # collector messages sent, each owed an answer
        self.posts = 0            # POSTs after the opening one
        self.generated = [0]      # policies generated so far


class HcState:
    def __init__(self, first_id):
        self.lock = threading.Lock()
        self.next_id = first_id
        self.by_id = {}
        self.exchanges = 0
        self.replies = 0
        self.verdicts = {}
        self.last_verdict = None


def conf(gw):
    return gw.scenario.get("hc") or {}


def state(gw):
    with gw.lock:
        st = gw.state.get("hc")
        if st is None:
            st = gw.state["hc"] = HcState(int(conf(gw).get("conn_id", 1001)))
        return st


def _fault_for(c, index):
    f = c.get("fault")
    if not f or f in ("endless_rounds", "endless_remediate"):
        return None
    at = int(c.get("fault_at", 0))
    count = c.get("fault_count", 1)
    if index < at or (count is not None and index >= at + int(count)):
        return None
    return f


def _wrap(text, width):
    if not width:
        return text
    return "\n".join(text[i:i + width] for i in range(0, len(text), width))


def reply_payload(c, fault, texts, result=None):
    """The reply message bytes (before base64), with the fault applied."""
    lang = c.get("language")
    lang = lang.encode("utf-8") if lang is not None else None
    kw = {}
    if fault == "unknown_avps":
        kw = {"head_extra": avp(4242, b"odd"), "batch_extra": avp(4243, b"x", vendor=OTHER_VENDOR)
              + avp(4244, b"", flags=FLAG_M, vendor=None),
              "tail_extra": avp(4245, b"later", vendor=OTHER_VENDOR)}
    elif fault == "3303_no_v":
        kw = {"msg_flags": FLAG_M, "msg_vendor": None}
    elif fault == "3303_other_vendor":
        kw = {"msg_vendor": OTHER_VENDOR}
    elif fault == "plain_big":
        kw = {"tail_extra": avp(4246, bytes(INFLATE_MAX))}
    if fault == "avp18_7":
        result = 7
    if fault == "nul_text":
        texts = [t[:len(t) // 2] + b"\0" + t[len(t) // 2:] for t in texts]
    inner = inner_stream(texts, language=lang, result=result, **kw)
    compress = bool(c.get("compress", True)) and fault not in ("plain19", "plain_big")
    if fault == "len_zero":
        return outer(inner, stored_len=0)
    if fault == "len_huge":
        return outer(inner, stored_len=0xFFFFFFFF)
    if fault == "bad_zlib":
        return outer(inner, mangle=lambda z: z[:2] + bytes(b ^ 0x5A for b in z[2:]))
    data = outer(inner, compress=compress)
    if fault == "outer_overlong":
        data = data[:5] + struct.pack(">I", len(data) + 100)[1:] + data[8:]
    elif fault == "outer_short":
        data = data[:5] + b"\0\0\x04" + data[8:]
    elif fault == "truncated":
        data = data[:len(data) // 2]
    return data


def reply_body(c, fault, conn_id, payload):
    b64 = base64.b64encode(payload).decode()
    if fault == "base64_odd":
        b64 = b64.rstrip("=")
        if len(b64) % 4 == 0:
            b64 = b64[:-1]
    elif fault == "base64_bad":
        b64 = b64[:8] + "*" + b64[9:]
    b64 = _wrap(b64, int(c.get("wrap", 64) or 0))
    cid = "connId=%d" % conn_id
    if fault == "connid_missing":
        return "msg=%s\n\n" % b64
    if fault == "connid_empty":
        return "connId=\n\nmsg=%s\n\n" % b64
    if fault == "connid_no_blank":
        return "%s\nmsg=%s\n\n" % (cid, b64)
    if fault == "msg_no_blank":
        return "%s\n\nmsg=%s\n" % (cid, b64)
    if fault == "no_blank":
        return "%s\nmsg=%s\n" % (cid, b64)
    if fault == "no_msg":
        return "%s\n\n" % cid
    if fault == "extra_text":
        return "status=checked\n\n%s\n\nnote=a=b\n\nmsg=%s\n\ntrailer\n" % (cid, b64)
    return "%s\n\nmsg=%s\n\n" % (cid, b64)


def _cut(text, n):
    return text if len(text) <= n else text[:n] + "..."


def _cookie(req):
    return req.cookies.get("QSPREAUTH") or ""


def parse_body(text):
    """Splits the POST body on ';' (not as a form: the base64 is not escaped)."""
    fields = {}
    order = []
    for item in text.split(";"):
        if not item:
            continue
        k, _, v = item.partition("=")
        order.append(k)
        fields.setdefault(k, v)
    return fields, order


def handle(gw, req):
    c = conf(gw)
    st = state(gw)
    text = req.body.decode("latin-1")
    fields, order = parse_body(text)
    rec = {"kind": "hc_message", "conn": req.conn_id, "request_seq": req.seq, "fields": fields,
           "conn_id": None, "firsttime": fields.get("firsttime"), "problems": [], "texts": []}
    problems = rec["problems"]
    m = BODY_RE.fullmatch(text)
    if not m:
        problems.append("body is not connId=<decimal>;timestamp=0;msg=<base64>;firsttime=1; (order %s)"
                        % ",".join(order))
    try:
        rec["conn_id"] = int(fields.get("connId", ""))
    except ValueError:
        problems.append("connId missing or not decimal")
    decoded = None
    raw_b64 = fields.get("msg", "")
    try:
        if len(raw_b64) % 4:
            raise ValueError("base64 length %d" % len(raw_b64))
        raw = base64.b64decode(raw_b64, validate=True)
        rec["msg_len"] = len(raw)
        decoded = decode(raw, inflate_max=int(c.get("inflate_max") or INFLATE_MAX))
    except (ValueError, DecodeError) as e:   # binascii.Error is a ValueError
        problems.append("msg: %s" % e)
    if decoded is not None:
        problems.extend(decoded["problems"])
        rec.update(outer_code=decoded["outer_code"], inner_len=len(decoded["inner"]),
                   texts=[t.decode("latin-1") for _, t in decoded["messages"]],
                   version=decoded["version"])
        if len(decoded["messages"]) != 1:
            problems.append("%d collector messages" % len(decoded["messages"]))
        if decoded["outer_code"] != AVP_COMPRESSED:
            problems.append("outer AVP %d (the client always compresses)" % decoded["outer_code"])
    msg_text = rec["texts"][0] if len(rec["texts"]) == 1 else None

    with st.lock:
        index = st.replies
        st.replies += 1
        ex = None
        if rec["conn_id"] is not None:
            ex = st.by_id.get(rec["conn_id"])
            if rec["conn_id"] == 0 and msg_text == POLICY_REQUEST:
                st.exchanges += 1
                ex = Exchange(st.exchanges)
            elif ex is None:
                problems.append("connId %d was never handed out" % rec["conn_id"])
            else:
                ex.posts += 1
                if rec["conn_id"] not in ex.expect:
                    problems.append("connId %d, expected %s" % (rec["conn_id"], " or ".join(map(str, ex.expect))))
                elif ex.ended and ex.posts > ex.sent:
                    # an answer to a message of an earlier answer may still come
                    problems.append("exchange %d already ended" % ex.number)
        reply_id = st.next_id
        st.next_id += 1
        if ex is not None:
            st.by_id[reply_id] = ex
    rec["reply_index"] = index
    if msg_text in VERDICT_WORDS:
        problems.append("a verdict word was posted")
    fault = _fault_for(c, index)
    endless = c.get("fault") if c.get("fault") in ("endless_rounds", "endless_remediate") else None
    rec["fault"] = fault or endless
    if ex is not None:
        rec["exchange"] = ex.number
    if (problems and c.get("strict", True)) or ex is None or msg_text is None:
        rec["answer"] = "refused"
        gw.record(rec)
        return Response(400, body=b"bad host-check message\n")

    rounds = c.get("rounds")
    if rounds is None:
        rounds = DEFAULT_ROUNDS
    result = None
    if msg_text == POLICY_REQUEST:
        ex.round = 0
        ex.ended = False
        if endless == "endless_remediate" and c.get("remediate") is not None:
            answer = "remediate"
        else:
            answer = "policy" if rounds else "end"
    else:
        pols, perr = parse_result(msg_text)
        problems.extend(perr)
        verdict = verdict_of(pols)
        result = {"kind": "hc_result", "exchange": ex.number, "conn_id": rec["conn_id"],
                  "request_seq": req.seq, "policies": pols, "verdict": verdict, "text": msg_text}
        with st.lock:
            st.verdicts[_cookie(req)] = verdict
            st.last_verdict = verdict
        ex.rounds += 1
        notok = verdict != "passed"
        if ex.ended:
            answer = "end"
        elif endless == "endless_rounds":
            ex.round = 0
            answer = "policy"
        elif endless == "endless_remediate" and c.get("remediate") is not None:
            answer = "remediate"
        elif ex.round + 1 < len(rounds):
            ex.round += 1
            answer = "policy"
        elif notok and c.get("remediate") is not None and ex.remediations < int(c.get("remediate_limit", 1)):
            answer = "remediate"
        else:
            answer = "end"
    rec["answer"] = answer
    rec["round"] = ex.round
    rec["reply_conn_id"] = reply_id
    new_cookie = None
    cut = c.get("record_max")
    if cut:
        # huge texts are recorded by their length and start only
        rec["texts"] = [_cut(t, cut) for t in rec["texts"]]
        if result is not None:
            result["text_len"] = len(result["text"])
            result["text"] = _cut(result["text"], cut)
            for pol in result["policies"]:
                pol["policy"] = _cut(pol["policy"], cut)
    gw.record(rec)
    if result is not None:
        gw.record(result)

    copies = per_reply(c, index)
    from web import fill
    if answer == "policy":
        texts = [policy_text(rounds[ex.round], k, ex.generated).encode("utf-8") for k in range(1, copies + 1)]
        ex.sent += copies
        payload = reply_payload(c, fault, texts)
    elif answer == "remediate":
        texts = []
        for _ in range(copies):
            ex.remediations += 1
            rtext = "REMEDIATE:" + fill(c["remediate"].replace("{n}", str(ex.remediations)), c.get("fill"))
            gw.record({"kind": "hc_remediate", "exchange": ex.number,
                       "text": _cut(rtext, cut) if cut else rtext})
            texts.append(rtext.encode("utf-8"))
        ex.sent += copies
        payload = reply_payload(c, fault, texts)
    else:
        rec_value = c.get("recommendation")
        last = st.last_verdict if result is not None else None
        if rec_value is None:
            rec_value = 0 if last in (None, "passed") else 1
        elif rec_value == "none":
            rec_value = None
        ex.ended = True
        new_cookie = c.get("set_preauth")
        if new_cookie is True:
            new_cookie = gw.sessions.issue_preauth()
        if new_cookie:
            with st.lock:
                st.verdicts[new_cookie] = last
        gw.record({"kind": "hc_end", "exchange": ex.number, "verdict": last, "preauth_cookie": new_cookie or None,
                   "recommendation": rec_value, "rounds": ex.rounds, "remediations": ex.remediations})
        payload = reply_payload(c, fault, [], result=rec_value)

    # The client keeps its previous id when an answer withholds the new one.
    # An id without its empty line runs to the empty line after "msg=", and
    # its leading digits are still the new id.
    if fault not in ("connid_missing", "connid_empty", "no_blank", "status500", "stall"):
        ex.expect = (reply_id,)
    if index in (c.get("hold_at") or []):
        # lets a test change the host between two answers
        release = os.path.join(c.get("hold_dir") or ".", "release-%d" % index)
        gw.record({"kind": "hc_hold", "reply_index": index, "release": release})
        end = time.time() + float(c.get("stall_seconds", 3600))
        while not os.path.exists(release) and time.time() < end:
            if gw.sleep(0.02):
                break
    if fault == "status500":
        return Response(500, body=b"internal error\n")
    if fault == "stall":
        gw.sleep(float(c.get("stall_seconds", 3600)))
        try:
            req.conn.close()
        except OSError:
            pass
        return TAKEN
    r = Response(200, body=reply_body(c, fault, reply_id, payload).encode("latin-1"))
    r.add("Content-Type", "text/plain")
    if answer == "end" and new_cookie:
        r.set_cookie("QSPREAUTH", new_cookie)
    if answer == "end":
        for v in c.get("end_set_cookies") or []:
            r.add("Set-Cookie", v)
    return r


DEFAULT_ROUNDS = [[{"policy": "NoMarker", "provider": "file", "file": "/nonexistent/kyvel-hc-marker",
                    "flag": 0}]]


# -- hc.enforce --------------------------------------------------------------------

def refusal(gw, req, mode, pending=None):
    """None when the sign-in may go on; else the refusing answer (a NOTOK
    verdict was reported and the scenario enforces it)."""
    c = conf(gw)
    if not c.get("enforce"):
        return None
    st = state(gw)
    with st.lock:
        verdict = st.verdicts.get(_cookie(req), st.last_verdict)
    if verdict in (None, "passed"):
        return None
    if req.record is not None:
        req.record.setdefault("notes", {})["hc_refused"] = verdict
    import web
    if mode == "postauth" and pending is not None:
        return redirect(web.welcome_path(gw) + "?p=preauth&id=%s&signinRealmId=%s"
                        % (pending["id"], web.sc(gw, "login").get("realm_id", "3")))
    return redirect(web.welcome_path(gw) + "?p=" + c.get("refuse_word", "no-access"))
