"""Web side of the test gateway: sign-in pages, challenges, session services
and log upload. Every branch is chosen by the scenario (see scenarios.py)."""
import base64
import hashlib
import json
import os
import re
import secrets
import threading
import time
import urllib.parse

from gateway import Response, page, redirect

WELCOME = "/quve-na/auth/%s/welcome.cgi"
LOGIN = "/quve-na/auth/%s/login.cgi"
HOME = "/quve/home/index.cgi"
GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
       b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def esc(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def sc(gw, section):
    return gw.scenario.get(section) or {}


def folder(gw):
    return sc(gw, "signin").get("folder", "url_default")


def welcome_path(gw):
    return WELCOME % folder(gw)


def login_path(gw):
    return LOGIN % folder(gw)


def absolute(gw, req, path):
    scheme = "http" if gw.plain else "https"
    return "%s://%s%s" % (scheme, req.host or "localhost", path)


# -- pending sign-ins ---------------------------------------------------------

def _pending(gw):
    with gw.lock:
        return gw.state.setdefault("pending", {})


def new_pending(gw, user, realm, **kw):
    pid = secrets.token_hex(8)
    p = dict({"id": pid, "user": user, "realm": realm, "stage": "login", "created": time.time()}, **kw)
    with gw.lock:
        _pending(gw)[pid] = p
        gw.state["last_pending"] = pid
    return p


def get_pending(gw, pid):
    with gw.lock:
        return _pending(gw).get(pid)


def find_pending(gw, **match):
    with gw.lock:
        for p in reversed(list(_pending(gw).values())):
            if all(p.get(k) == v for k, v in match.items()):
                return p
    return None


def note(gw, req, **fields):
    """Adds fields to the request's record (the gateway's verdict)."""
    if req.record is not None:
        req.record.setdefault("notes", {}).update(fields)


def signed_in(gw, req, p, location=None, status=302):
    """Completes a sign-in: issues QSID (unless the scenario withholds it)."""
    p["stage"] = "done"
    if location is None:
        location = HOME
    r = redirect(location) if status == 302 else page("<html><body>Signed in</body></html>", status)
    if sc(gw, "login").get("qsid", True):
        qsid = gw.sessions.issue(p["user"], p["realm"])
        p["qsid"] = qsid
        r.set_cookie("QSID", qsid)
        note(gw, req, signed_in=p["user"], qsid=qsid)
    return r


def fail_redirect(gw, word="failed"):
    return redirect(welcome_path(gw) + "?p=" + word)


# -- sign-in URL and welcome page ---------------------------------------------

def signin_location(gw, req):
    s = sc(gw, "signin")
    form = s.get("location", "absolute")
    wp = welcome_path(gw)
    forms = {
        "absolute": absolute(gw, req, wp),
        "path": wp,
        "bare": "welcome.cgi",
        "query": wp + "?lang=en&x=1",
        "html": wp.replace("welcome.cgi", "welcome.html"),
        "none": None,
        "long": wp + "?pad=" + "a" * 1100,
        "other": "/quve/home/other.html",
    }
    if form in forms:
        return forms[form]
    if form.startswith("long:"):
        # a Location of exactly n characters, for the client's length limit
        n = int(form[5:])
        base = wp + "?pad="
        return base + "a" * max(0, n - len(base))
    return form


def h_signin(gw, req):
    s = sc(gw, "signin")
    if req.path not in s.get("paths", ["/"]):
        return Response(404, body=b"not found\n")
    with gw.lock:
        seen = gw.state.setdefault("signin_seen", set())
        again = req.conn_id in seen
        seen.add(req.conn_id)
    # A bare "welcome.cgi" Location makes the client ask "/" again for it.
    if again and s.get("location") == "bare":
        return h_welcome(gw, req)
    loc = signin_location(gw, req)
    if loc is None:
        return page("<html><body>No redirect here</body></html>")
    return redirect(loc)


def realm_block(gw, form, realms):
    if form == "list":
        opts = "".join('<option value="%s">%s</option>\n' % (esc(r), esc(r)) for r in realms)
        return '<select id="realm" name="realm" size="1">\n%s</select>\n' % opts
    if form == "unterminated":
        opts = "".join('<option value="%s">%s</option>\n' % (esc(r), esc(r)) for r in realms)
        return '<select id="realm" name="realm" size="1">\n%s' % opts
    if form == "single":
        return '<input type="hidden" name="realm" value="%s">\n' % esc(realms[0] if realms else "")
    if form == "empty":
        return '<input type="hidden" name="realm" value="">\n'
    if form == "select_no_realm":
        return '<select name="language"><option value="en">English</option></select>\n'
    return ""   # none


# Once painted, a page that names the client certificate reports so on its
# own connection (a new one would be asked for the certificate again).
PRESENTED_SCRIPT = ('<script>window.addEventListener("load", function () {\n'
                    '  requestAnimationFrame(function () { requestAnimationFrame(function () {\n'
                    '    fetch(%s, {method: "POST", body: JSON.stringify({path: location.pathname,\n'
                    '      title: document.title, presented: document.getElementById("presented").textContent})})\n'
                    '      .catch(function () {});\n'
                    '  }); });\n'
                    '});</script>\n')


def presented_subject(req):
    """The subject of the client certificate the request's connection presented, or None."""
    try:
        der = req.conn.getpeercert(binary_form=True)
    except (AttributeError, ValueError, OSError):
        return None
    if not der:
        return None
    import pki
    return pki.cert_info(der)["client_subject"]


def welcome_page(gw, realms=None, presented=None):
    w = sc(gw, "welcome")
    if realms is None:
        realms = w.get("realms", ["Users"])
    form = w.get("form", "single")
    named = ""
    if presented:
        import gateway
        named = ('<p id="presented">Certificate received: %s</p>\n' % esc(presented)
                 + PRESENTED_SCRIPT % json.dumps(gateway.REPORT_PATH))
    return ('<html><head><title>Sign In</title></head><body>\n' + named +
            '<form name="frmLogin" action="login.cgi" method="POST" autocomplete="off">\n'
            '<input type="text" name="username" value="">\n'
            '<input type="password" name="password" value="">\n'
            + realm_block(gw, form, realms) +
            '<input type="submit" value="Sign In" name="btnSubmit">\n'
            '</form>' + picture_tag(gw) + '</body></html>\n')


# `welcome.picture_seconds`: the sign-in form and the checking page show a
# picture whose bytes trickle in over that many seconds (the page is shown
# long before its load ends).
PICTURE_PATH = "/quve-na/picture.gif"
PICTURE = base64.b64decode(b"R0lGODlhAQABAIAAAP///wAAACH5BAAAAAAALAAAAAABAAEAAAICRAEAOw==")


def picture_tag(gw):
    if not sc(gw, "welcome").get("picture_seconds"):
        return ""
    return '<img src="%s" alt="" width="16" height="16">\n' % PICTURE_PATH


def h_picture(gw, req):
    seconds = float(sc(gw, "welcome").get("picture_seconds") or 0)
    gw.record({"kind": "picture_start"})
    head = ("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: %d\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n" % len(PICTURE)).encode()
    try:
        req.conn.sendall(head)
        for i, b in enumerate(PICTURE):
            if gw.sleep(seconds / len(PICTURE)):
                break
            req.conn.sendall(bytes([b]))
        gw.record({"kind": "picture_end"})
    except OSError:
        gw.record({"kind": "picture_end", "cut": True})
    try:
        req.conn.close()
    except OSError:
        pass
    return gw.TAKEN


def h_welcome(gw, req):
    w = sc(gw, "welcome")
    pid = req.query.get("id")
    if pid and req.query.get("p") and get_pending(gw, pid):
        return stage_page(gw, req, get_pending(gw, pid), req.query.get("p"))
    if browser_pages(gw):
        r = browser_welcome(gw, req)
        if r is not None:
            return r
    pre = sc(gw, "preauth")
    if pre.get("enabled") and "QSPREAUTH" not in req.cookies:
        tok = gw.sessions.issue_preauth()
        r = page(welcome_page(gw))
        r.set_cookie("QSPREAUTH", tok)
        note(gw, req, preauth_cookie=tok)
        return r
    p = get_pending(gw, req.query.get("remediated", ""))
    if p and p.get("state_id"):
        # back from remediation with fewer realms: the realm page, and the
        # way on to the login continuation
        return redirect(login_path(gw) + "?loginmode=mode_remediate&stateId=%s" % p["state_id"],
                        body=welcome_page(gw, sc(gw, "remediate").get("realms_after")).encode())
    with gw.lock:
        remediated = gw.state.get("remediated")
    if w.get("remediate") and not remediated:
        return redirect(remediate_location(gw, w["remediate"]))
    if w.get("form") == "cert":
        return redirect(absolute(gw, req, login_path(gw)) + "?realm=" + w.get("cert_realm", "Certificates"))
    realms = None
    if remediated:
        realms = sc(gw, "remediate").get("realms_after")
    return page(welcome_page(gw, realms, presented_subject(req)))


# -- login ---------------------------------------------------------------------

def check_user(gw, user, password):
    users = sc(gw, "login").get("users")
    if users is None:
        return True
    return users.get(user) == password


def h_login(gw, req):
    if req.method == "GET":
        return login_get(gw, req)
    f = req.form
    if "secidactionEnter" in f:
        return token_post(gw, req, f)
    if "secidactionSavePin" in f:
        return newpin_post(gw, req, f)
    if "key" in f and "user#2" in f:
        return morecred_post(gw, req, f)
    if "FormDataStr" in f:
        return confirm_post(gw, req, f)
    return credentials_post(gw, req, f)


def credentials_post(gw, req, f):
    lg = sc(gw, "login")
    user, password, realm = f.get("username"), f.get("password"), f.get("realm")
    note(gw, req, user=user, realm=realm, login_folder=req.path.rsplit("/", 2)[-2] if "/" in req.path else "")
    if user is None or password is None or realm is None:
        note(gw, req, verdict="incomplete form")
        return fail_redirect(gw)
    realms = sc(gw, "welcome").get("realms", ["Users"])
    if lg.get("check_realm", False) and realm not in realms:
        note(gw, req, verdict="unknown realm")
        return fail_redirect(gw)
    if not check_user(gw, user, password):
        note(gw, req, verdict="wrong password")
        return fail_redirect(gw)
    import hostcheck
    refused = hostcheck.refusal(gw, req, "preauth")
    if refused is not None:
        return refused
    if lg.get("location"):
        return redirect(lg["location"])
    result = lg.get("result", "starter0")
    p = new_pending(gw, user, realm)
    note(gw, req, pending=p["id"], result=result)
    lp = login_path(gw)
    wp = welcome_path(gw)
    if result == "starter0":
        p["xsauth"] = secrets.token_hex(16)
        p["stage"] = "starter0"
        return redirect(absolute(gw, req, "/quve/starter0.cgi?check=yes&signin=%s" % p["id"]))
    if result == "starter":
        p["stage"] = "starter"
        return signed_in(gw, req, p, "/quve/starter.cgi?check=yes&signin=%s" % p["id"])
    if result == "page":
        return signed_in(gw, req, p, status=200)
    if result == "nocookie":
        return page("<html><body>Welcome</body></html>")
    if result == "error":
        return redirect(wp + "?p=" + lg.get("error_word", "failed"))
    if result == "postauth":
        p["stage"] = "postauth"
        r = redirect(wp + "?p=preauth&id=%s&signinRealmId=%s" % (p["id"], lg.get("realm_id", "3")))
        if sc(gw, "postauth").get("set_cookie", True):
            tok = gw.sessions.issue_preauth()
            p["preauth"] = tok
            r.set_cookie("QSPREAUTH", tok)
        return r
    if result == "more_cred":
        p["stage"] = "more_cred"
        return redirect(wp + "?p=more-cred&id=%s&realm=%s" % (p["id"], urllib.parse.quote(realm)))
    if result == "confirm":
        return to_confirm(gw, p)
    if result == "select_role":
        p["stage"] = "select_role"
        return redirect(wp + "?p=select-role&id=%s" % p["id"])
    if result == "next_token":
        p["stage"] = "next_token"
        return page(token_page(gw, p, "frmNextToken", "secidactionEnter", "Enter"))
    if result == "new_pin":
        p["stage"] = "new_pin"
        p["refusals"] = int(sc(gw, "new_pin").get("refuse", 0))
        return page(token_page(gw, p, "frmNewPin", "secidactionSavePin", "Save PIN"))
    if result == "remediate":
        p["stage"] = "remediate"
        return redirect(remediate_location(gw, sc(gw, "remediate").get("mode", "confirm"), p))
    if result == "password_expiration":
        p["stage"] = "password_expiration"
        return redirect("/quve-na/auth/%s/pwexpired.cgi?p=passwordExpiration&id=%s" % (folder(gw), p["id"]))
    raise ValueError("unknown login.result %r" % result)


def login_get(gw, req):
    q = req.query
    if "postauth" in q:
        p = get_pending(gw, q["postauth"])
        note(gw, req, postauth=q["postauth"], loginmode=q.get("loginmode"))
        if not p:
            return fail_redirect(gw)
        pa = sc(gw, "postauth")
        with gw.lock:
            p["postauth_visits"] = p.get("postauth_visits", 0) + 1
            visits = p["postauth_visits"]
        if pa.get("repeat") and visits <= int(pa.get("repeat")):
            return redirect(welcome_path(gw) + "?p=preauth&id=%s&signinRealmId=3" % p["id"])
        import hostcheck
        refused = hostcheck.refusal(gw, req, "postauth", p)
        if refused is not None:
            return refused
        nxt = after_postauth(gw, req, p)
        if nxt is not None:
            return nxt
        return signed_in(gw, req, p)
    if "stateId" in q:
        p = find_pending(gw, state_id=q["stateId"])
        note(gw, req, remediated=q["stateId"])
        if not p:
            return fail_redirect(gw)
        return signed_in(gw, req, p)
    if "role" in q:
        p = get_pending(gw, q.get("id", ""))
        roles = sc(gw, "roles").get("names", [])
        note(gw, req, role=q["role"])
        if not p or q["role"] not in [str(i) for i in range(len(roles))]:
            return fail_redirect(gw)
        p["role"] = roles[int(q["role"])]
        note(gw, req, role_name=p["role"])
        nxt = sc(gw, "roles").get("next", "done")
        if nxt == "confirm":
            return to_confirm(gw, p)
        if nxt == "error":
            return redirect(welcome_path(gw) + "?p=" + sc(gw, "roles").get("error_word", "no-roles"))
        return signed_in(gw, req, p)
    if "realm" in q:
        # realm chosen from the client certificate
        p = new_pending(gw, "certificate-user", q["realm"])
        note(gw, req, cert_realm=q["realm"])
        return signed_in(gw, req, p)
    return page(welcome_page(gw))


def h_pwexpired(gw, req):
    p = get_pending(gw, req.query.get("id", ""))
    if not p:
        return fail_redirect(gw)
    if sc(gw, "password_expiration").get("loop"):
        return redirect(req.target)
    return signed_in(gw, req, p)


# -- starter pages ---------------------------------------------------------------

def starter0_page(gw, p):
    s = sc(gw, "starter0")
    parts = ['<html><head><title>Starting</title></head><body>\n',
             '<form name="frmStarter" method="POST" action="starter0.cgi">\n']
    if s.get("tz_offset", True):
        parts.append('<input type="hidden" name="tz_offset" value="">\n')
    if s.get("clienttime", True):
        parts.append('<input type="hidden" name="clienttime" value="">\n')
    if s.get("xsauth", True):
        parts.append('<input type="hidden" name="xsauth" value="%s">\n' % p["xsauth"])
    parts.append('<input type="hidden" name="check" value="yes">\n</form></body></html>\n')
    return "".join(parts)


STARTER0_FIELDS = ("xsauth", "tz_offset", "clienttime", "url", "activex_enabled", "java_enabled",
                   "power_user", "grab", "browserproxy", "browsertype", "browserproxysettings",
                   "citrixinstalled", "check")


def h_starter0(gw, req):
    p = get_pending(gw, req.query.get("signin", ""))
    if not p:
        return fail_redirect(gw)
    if req.method == "GET":
        body = starter0_page(gw, p)
        return page(self_submitting(body) if browser_pages(gw) else body)
    f = req.form
    missing = [k for k in STARTER0_FIELDS if k not in f]
    note(gw, req, starter_form=f, missing=missing)
    if sc(gw, "starter0").get("check_xsauth", True) and f.get("xsauth") != p.get("xsauth"):
        note(gw, req, verdict="xsauth mismatch")
        return fail_redirect(gw)
    if sc(gw, "starter0").get("next", "home") == "starter":
        p["stage"] = "starter"
        return redirect("/quve/starter.cgi?check=yes&signin=%s" % p["id"])
    return signed_in(gw, req, p)


def h_starter(gw, req):
    p = get_pending(gw, req.query.get("signin", ""))
    if not p:
        return fail_redirect(gw)
    body = "<html><body>Welcome %s</body></html>" % esc(p["user"])
    if p.get("qsid"):
        return page(body)
    return signed_in(gw, req, p, status=200)


def h_home(gw, req):
    if not gw.sessions.valid(req.cookies.get("QSID", "")):
        return redirect(welcome_path(gw))
    return page("<html><body>Home</body></html>")


# -- stage pages reached by "welcome.cgi?p=...&id=..." -----------------------------

def stage_page(gw, req, p, word):
    note(gw, req, stage=word, pending=p["id"])
    if word == "preauth" and browser_pages(gw):
        return browser_postauth(gw, req, p)
    if word == "preauth":
        r = page("<html><body>Checking your computer</body></html>")
        if sc(gw, "postauth").get("set_cookie", True) and "QSPREAUTH" not in req.cookies \
                and not p.get("preauth"):
            tok = gw.sessions.issue_preauth()
            p["preauth"] = tok
            r.set_cookie("QSPREAUTH", tok)
        return r
    if word == "user-confirm":
        return page(confirm_page(gw, p))
    if word == "select-role":
        return page(role_page(gw, p))
    return page("<html><body>%s</body></html>" % esc(word))


# -- pre-auth and post-auth checks ---------------------------------------------------

HC_PAGES = {
    "loadhc": ('<html><body>\n<APPLET id=CalvorenSetup code="HostCheckSetup.class" width=1 height=1>\n'
               '<PARAM NAME="LoadHC" VALUE="1">\n<PARAM NAME="Policy" VALUE="%(policy)s">\n'
               '</APPLET>\n</body></html>\n'),
    "noapplet": '<html><body>\n<PARAM NAME="LoadHC" VALUE="1">\n</body></html>\n',
    "unterminated": ('<html><body>\n<APPLET id=CalvorenSetup code="HostCheckSetup.class">\n'
                     '<PARAM NAME="LoadHC" VALUE="1">\n</body></html>\n'),
    "plain": ('<html><body>\n<APPLET id=CalvorenSetup code="HostCheckSetup.class">\n'
              '<PARAM NAME="LoadHC" VALUE="0">\n</APPLET>\n</body></html>\n'),
}


def h_ccupdate(gw, req):
    f = req.form
    note(gw, req, cc_status=f.get("status"), has_preauth="QSPREAUTH" in req.cookies)
    mode = "postauth" if find_pending(gw, preauth=req.cookies.get("QSPREAUTH")) else "preauth"
    st = int(sc(gw, mode).get("cc_status", 200))
    return page("<html><body>cache cleaner %s</body></html>" % esc(f.get("status", "")), st)


def h_hcupdate(gw, req):
    q = req.query
    mode = q.get("mode", "preauth")
    note(gw, req, hc_mode=mode, policy=q.get("policy"), signin_realm=q.get("signinRealm"))
    if mode == "postauth":
        kind = sc(gw, "postauth").get("hc_page", "loadhc")
        p = find_pending(gw, preauth=req.cookies.get("QSPREAUTH")) or find_pending(gw, stage="postauth")
        body = HC_PAGES[kind] % {"policy": "postauth"} if "%(" in HC_PAGES[kind] else HC_PAGES[kind]
        if kind == "plain" and p:
            # nothing to check: send the client on to the login continuation
            return redirect(login_path(gw) + "?loginmode=mode_postAuth&postauth=%s" % p["id"],
                            body=body.encode())
        return page(body)
    kind = sc(gw, "preauth").get("hc_page", "loadhc")
    body = HC_PAGES[kind] % {"policy": "preauth"} if "%(" in HC_PAGES[kind] else HC_PAGES[kind]
    return page(body)


def fill(text, spec):
    """text with "{fill}" replaced by spec {"text": t, "count": n}: t n times
    (answers too long for a command line)."""
    if not spec:
        return text
    return text.replace("{fill}", spec.get("text", "A") * int(spec.get("count", 0)))


def h_tnc(gw, req):
    """Host-check exchange (hostcheck.py); with tnc.replies set, those canned
    bodies in turn instead (for transport tests)."""
    t = sc(gw, "tnc")
    if t.get("replies") is None:
        import hostcheck
        return hostcheck.handle(gw, req)
    with gw.lock:
        n = gw.state.get("tnc_count", 0)
        gw.state["tnc_count"] = n + 1
    replies = t.get("replies") or ["connId=1\n\n"]
    body = fill(replies[min(n, len(replies) - 1)], t.get("fill"))
    note(gw, req, tnc_index=n)
    r = Response(int(t.get("status", 200)), body=body.encode())
    r.add("Content-Type", "text/plain")
    if t.get("set_preauth"):
        r.set_cookie("QSPREAUTH", t["set_preauth"])
    return r


# -- challenges ---------------------------------------------------------------------------

def morecred_post(gw, req, f):
    p = get_pending(gw, f.get("key", ""))
    note(gw, req, key=f.get("key"), user2=f.get("user#2"))
    if not p or p.get("stage") != "more_cred":
        return fail_redirect(gw)
    users2 = sc(gw, "more_cred").get("users")
    if users2 is not None and users2.get(f.get("user#2")) != f.get("password#2"):
        return fail_redirect(gw)
    nxt = sc(gw, "more_cred").get("next", "done")
    if nxt == "select_role":
        p["stage"] = "select_role"
        return redirect(welcome_path(gw) + "?p=select-role&id=%s" % p["id"])
    if nxt == "confirm":
        return to_confirm(gw, p)
    if nxt == "error":
        return redirect(welcome_path(gw) + "?p=" + sc(gw, "more_cred").get("error_word", "failed"))
    return signed_in(gw, req, p)


def to_confirm(gw, p):
    p["stage"] = "confirm"
    p["form_data"] = sc(gw, "confirm").get("form_data", "fd;%s+1=2&3" % p["id"])
    return redirect(welcome_path(gw) + "?p=user-confirm&id=%s" % p["id"])


def confirm_page(gw, p):
    c = sc(gw, "confirm")
    variant = c.get("variant", "plain")
    parts = ['<html><body>\n<form name="frmConfirmation" method="POST" action="login.cgi">\n'
             '<input type="hidden" name="FormDataStr" value="%s">\n' % p["form_data"]]
    if variant in ("sessions", "max"):
        parts.append('<table id="table_confirmation_opensessions">\n<tr><td>10.0.0.5</td>'
                     '<td>Mon 09:00</td></tr>\n</table>\n')
    if variant == "max":
        parts.append('<p>You have reached the maximum number of sessions.</p>\n'
                     '<input type="checkbox" id="postfixSID_0" name="postfixSID" value="%s">\n'
                     % c.get("postfix_sid", "sid0001"))
    parts.append('<input type="submit" name="btnContinue" value="Continue the session">\n'
                 '</form></body></html>\n')
    return "".join(parts)


def confirm_post(gw, req, f):
    c = sc(gw, "confirm")
    variant = c.get("variant", "plain")
    p = find_pending(gw, stage="confirm", form_data=f.get("FormDataStr"))
    want_btn = "Continue+the+session" if variant == "plain" else "1"
    ok = p is not None and f.get("btnContinue") == want_btn
    if variant == "max":
        ok = ok and f.get("postfixSID") == c.get("postfix_sid", "sid0001")
    note(gw, req, confirm_ok=ok, btnContinue=f.get("btnContinue"), postfixSID=f.get("postfixSID"))
    if not ok:
        return page("<html><body>Confirmation refused</body></html>")
    return signed_in(gw, req, p)


def role_page(gw, p):
    r = sc(gw, "roles")
    names = r.get("names", ["Employees", "Contractors"])
    kind = r.get("page", "div")
    lp = "login.cgi?loginmode=mode_selectrole&id=%s&role=" % p["id"]
    links = "".join('<a href="%s%d">%s</a><br>\n' % (lp, i, esc(n)) for i, n in enumerate(names))
    if kind == "div":
        return '<html><body>\n<div id="div_SelectRole">\n%s</div>\n</body></html>\n' % links
    if kind == "form":
        return '<html><body>\n<form name="frmSelectRole">\n%s</form>\n</body></html>\n' % links
    return '<html><body>\n<div id="roles">\n%s</div>\n</body></html>\n' % links


def token_page(gw, p, form_name, action_name, action_value):
    return ('<html><body>\n<form name="%s" method="POST" action="login.cgi" autocomplete="off">\n'
            '<input type="hidden" name="key" value="%s">\n'
            '<input type="password" name="password" value="">\n'
            '<input type="submit" name="%s" value="%s">\n</form>\n</body></html>\n'
            % (form_name, p["id"], action_name, action_value))


def token_post(gw, req, f):
    p = get_pending(gw, f.get("key", ""))
    want = sc(gw, "token").get("accept")
    ok = p is not None and p.get("stage") == "next_token" and f.get("secidactionEnter") == "Enter" \
        and (want is None or f.get("password") == want)
    note(gw, req, token=f.get("password"), token_ok=ok)
    if not ok:
        return redirect(welcome_path(gw) + "?p=failed")
    return signed_in(gw, req, p)


def newpin_post(gw, req, f):
    p = get_pending(gw, f.get("key", ""))
    ok = p is not None and p.get("stage") == "new_pin" and f.get("secidactionSavePin") == "Save PIN" \
        and f.get("password") == f.get("password2") and f.get("password")
    note(gw, req, pin=f.get("password"), pin2=f.get("password2"), pin_ok=bool(ok))
    if not ok:
        return fail_redirect(gw)
    with gw.lock:
        refuse = p.get("refusals", 0)
        if refuse > 0:
            p["refusals"] = refuse - 1
    if refuse > 0:
        note(gw, req, pin_refused=True)
        return page(token_page(gw, p, "frmNewPin", "secidactionSavePin", "Save PIN"))
    p["stage"] = "pin_set"
    users = sc(gw, "login").get("users")
    if users is not None:
        users[p["user"]] = f.get("password")
    return redirect(welcome_path(gw) + "?pinset=1")


# -- remediation --------------------------------------------------------------------

def remediate_location(gw, mode, p=None):
    r = sc(gw, "remediate")
    if p is None:
        p = new_pending(gw, "remediation-user", "")
    p["stage"] = "remediate"
    p["state_id"] = r.get("state_id", "st" + p["id"])
    p["realm_id"] = r.get("realm_id", "7")
    if mode == "confirm":
        return "/quve-na/auth/remediate.cgi?stateId=%s&realmId=%s&signinRealmId=%s" % (
            p["state_id"], p["realm_id"], p["realm_id"])
    if mode == "realms":
        return "/quve-na/auth/remediate.cgi?realmsremaining=%d" % int(r.get("realms_remaining", 1))
    return "/quve-na/auth/remediate.cgi?action=show"


def h_remediate(gw, req):
    q = req.query
    r = sc(gw, "remediate")
    if q.get("action") == "continue":
        p = find_pending(gw, state_id=q.get("stateId"))
        ok = p is not None and q.get("realmId") == p.get("realm_id") and q.get("executedStep") == "rolecheck"
        note(gw, req, remediation_continue=ok)
        if not ok:
            return fail_redirect(gw)
        with gw.lock:
            gw.state["remediated"] = True
        return redirect(login_path(gw) + "?loginmode=mode_remediate&stateId=%s" % p["state_id"])
    if "realmsremaining" in q:
        try:
            n = int(q["realmsremaining"])
        except ValueError:
            n = 0
        if n > 0:
            p = find_pending(gw, stage="remediate")
            with gw.lock:
                gw.state["remediated"] = True
            return redirect(welcome_path(gw) + "?remediated=%s" % (p["id"] if p else ""))
        return page(remediation_page(gw))
    return page(remediation_page(gw))


def remediation_page(gw):
    return ('<html><body>\n<div id="remediation">%s</div>\n</body></html>\n'
            % esc(sc(gw, "remediate").get("text", "Your computer does not meet the policy.")))


# -- session services ---------------------------------------------------------------------

def session_of(gw, req):
    qsid = req.cookies.get("QSID", "")
    if not qsid or not gw.sessions.valid(qsid):
        return None
    return gw.sessions.get(qsid)


def need_session(gw, req):
    """None when the request may go on, else the answer for a missing session."""
    if not sc(gw, "sessions").get("require", True):
        return None
    if session_of(gw, req) is None:
        note(gw, req, session="invalid")
        return redirect(welcome_path(gw))
    return None


def timers_value(gw, req):
    t = sc(gw, "timers")
    if t.get("pieces") is not None:
        return ".".join(str(x) for x in t["pieces"])
    s = session_of(gw, req)
    now = int(time.time())
    first = (s["first"] if s else now) - int(t.get("first_ago", 0))
    last = (s["last"] if s else now) - int(t.get("last_ago", 0))
    pieces = [int(t.get("idle", 1800)), int(t.get("max", 36000)), int(t.get("lead", 300)),
              first, last, int(t.get("diff", 0))]
    count = int(t.get("count", 6))
    if count < 6:
        pieces = pieces[:count]
    elif count > 6:
        pieces += [99] * (count - 6)
    return ".".join(str(x) for x in pieces)


def h_norefr(gw, req):
    if "type" in req.query or "action" in req.query:
        note(gw, req, notice_type=req.query.get("type"), notice_action=req.query.get("action"))
        with gw.lock:
            gw.state.setdefault("notices", []).append((req.query.get("type"), req.query.get("action")))
        return page("<html><body>ok</body></html>")
    bad = need_session(gw, req)
    if bad:
        return bad
    t = sc(gw, "timers")
    mode = t.get("mode", "normal")
    r = page("<html><body>timers</body></html>", int(t.get("status", 200)))
    r.add("Set-Cookie", "OTHER2=%d; path=/" % int(time.time()))
    value = timers_value(gw, req)
    note(gw, req, timers=value if mode != "none" else None)
    if mode == "normal":
        r.add("Set-Cookie", "QSSessionTimers=%s; path=/; secure" % value)
    elif mode == "nosemicolon":
        r.add("Set-Cookie", "QSSessionTimers=%s" % value)
    elif mode == "long":
        r.add("Set-Cookie", "QSSessionTimers=%s.%s; path=/" % (value, "9" * 1100))
    return r


def h_space(gw, req):
    bad = need_session(gw, req)
    if bad:
        return bad
    gw.sessions.touch(req.cookies.get("QSID"))
    r = Response(200, body=GIF)
    r.add("Content-Type", "image/gif")
    return r


def h_logout(gw, req):
    qsid = req.cookies.get("QSID")
    ended = bool(qsid) and gw.sessions.end(qsid, "signout")
    note(gw, req, signed_out=ended)
    if ended and sc(gw, "logout").get("end_tunnel"):
        note(gw, req, tunnels_ended=end_tunnels(gw, qsid))
    r = redirect(sc(gw, "logout").get("location", welcome_path(gw)))
    r.set_cookie("QSID", "", extra="expires=Thu, 01 Jan 1970 00:00:00 GMT")
    return r


def h_checkrealms(gw, req):
    c = sc(gw, "checkrealms")
    note(gw, req, url=req.query.get("url"))
    count = c.get("count")
    if count is None:
        count = len(sc(gw, "welcome").get("realms", []))
    return Response(int(c.get("status", 200)), body=str(count).encode())


DEFAULT_PARAMS = [["Version", "5.0"], ["SessionTimeout", "3600"],
                  ["Parameter0", "dns=10.9.0.53;mtu=1400;split=on"]]


def params_page(pairs):
    lines = []
    for i, (k, v) in enumerate(pairs):
        # mix the spellings the client folds together
        if i % 2:
            lines.append('<param name="%s" VALUE="%s">' % (k, v))
        else:
            lines.append('<PARAM NAME="%s" value="%s">' % (k, v))
    return "<html><body>\n<APPLET code=\"Launch\">\n%s\n</APPLET>\n</body></html>\n" % "\n".join(lines)


def h_am_params(gw, req):
    bad = need_session(gw, req)
    if bad:
        return bad
    a = sc(gw, "am_params")
    name = req.query.get("am", "")
    note(gw, req, am=name)
    pairs = (a.get("apps") or {}).get(name, a.get("default", DEFAULT_PARAMS))
    return page(params_page(pairs), int(a.get("status", 200)))


def h_loop(gw, req):
    """/quve/loop/N redirects to /quve/loop/N+1 (up to loop.limit, then a
    parameter page): for the client's redirect limits."""
    try:
        n = int(req.path.rsplit("/", 1)[-1] or "0")
    except ValueError:
        n = 0
    limit = sc(gw, "loop").get("limit")
    if limit is not None and n >= int(limit):
        return page(params_page(sc(gw, "am_params").get("default", DEFAULT_PARAMS)))
    return redirect("/quve/loop/%d" % (n + 1))


def h_launch(gw, req):
    return page(params_page(sc(gw, "am_params").get("default", DEFAULT_PARAMS)))


# -- log upload ------------------------------------------------------------------------

BOUNDARY = "0xKhTmLbOuNdArY"


def parse_upload(req):
    """Checks the multipart body byte for byte; returns a dict."""
    out = {"ok": False, "error": None, "data": b"", "part_filename": None, "part_name": None}
    ctype = req.headers.get("Content-Type", "")
    out["content_type"] = ctype
    m = re.match(r"multipart/form-data[,;]\s*boundary=(\S+)$", ctype)
    if not m:
        out["error"] = "bad Content-Type"
        return out
    b = m.group(1).encode("latin-1")
    out["boundary"] = m.group(1)
    body = req.body
    opener = b"--" + b + b"\r\n"
    start = body.find(opener)
    if start < 0:
        out["error"] = "opening boundary missing"
        return out
    out["preamble"] = body[:start].decode("latin-1")
    hdr_end = body.find(b"\r\n\r\n", start + len(opener))
    if hdr_end < 0:
        out["error"] = "part header not ended"
        return out
    part_headers = body[start + len(opener):hdr_end].decode("latin-1").split("\r\n")
    out["part_headers"] = part_headers
    for h in part_headers:
        name, _, value = h.partition(":")
        if name.strip().lower() == "content-disposition":
            m1 = re.search(r'\bname="([^"]*)"', value)
            m2 = re.search(r'\bfilename="([^"]*)"', value)
            out["part_name"] = m1.group(1) if m1 else None
            out["part_filename"] = m2.group(1) if m2 else None
    closing = b"\r\n--" + b + b"--\r\n"
    if not body.endswith(closing):
        out["error"] = "closing boundary missing"
        return out
    data = body[hdr_end + 4:len(body) - len(closing)]
    if (b"\r\n--" + b) in data:
        out["error"] = "more than one part"
        return out
    out["data"] = data
    out["ok"] = out["part_name"] == "uploaded_file" and out["part_filename"] is not None
    if not out["ok"]:
        out["error"] = "part is not the uploaded_file form field"
    return out


def h_upload(gw, req):
    u = sc(gw, "upload")
    bad = need_session(gw, req)
    if bad:
        return bad
    if req.method == "GET":
        if req.query.get("query") == "maxsize":
            return Response(int(u.get("maxsize_status", 200)), body=str(u.get("maxsize", 10)).encode())
        return Response(400, body=b"bad query\n")
    res = parse_upload(req)
    data = res.pop("data")
    entry = {"kind": "upload", "conn": req.conn_id, "request_seq": req.seq,
             "component": req.query.get("client_component"), "filename": req.query.get("filename"),
             "errcode_userinit": req.query.get("errcode_userinit"),
             "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
             "content_length": req.headers.get("Content-Length")}
    entry.update(res)
    if gw.upload_dir and res["ok"]:
        os.makedirs(gw.upload_dir, exist_ok=True)
        base = os.path.basename(res["part_filename"] or "upload") or "upload"
        path = os.path.join(gw.upload_dir, "%d-%s" % (req.seq, base))
        with open(path, "wb") as fh:
            fh.write(data)
        entry["saved"] = path
    gw.record(entry)
    with gw.lock:
        gw.uploads.append(dict(entry, data=data))
    note(gw, req, upload_ok=res["ok"], upload_error=res["error"])
    status = int(u.get("status", 200)) if res["ok"] else 400
    return Response(status, body=u.get("body", "OK").encode())


# -- pages for a browser (browser.pages) --------------------------------------------
# A browser runs no host checker: the client program beside it does, with the
# browser's cookies. The check pages reload themselves until the gateway holds
# a verdict for the page's QSPREAUTH cookie and then move on; the starter page
# fills in and posts its own form.

def browser_pages(gw):
    return bool(sc(gw, "browser").get("pages"))


def checked(gw, req):
    """A host-check exchange has reported a verdict for the request's QSPREAUTH."""
    tok = req.cookies.get("QSPREAUTH")
    if not tok:
        return False
    import hostcheck
    st = hostcheck.state(gw)
    with st.lock:
        return tok in st.verdicts


CHECKING_PAGE = ('<html><head><title>Checking your computer</title></head>\n'
                 '<body style="font-family:sans-serif;background:#eef">\n'
                 '<h1 style="color:#235">Checking your computer</h1>\n'
                 '<p>The sign-in goes on by itself once the check is done (%s).</p>\n'
                 '<script>setTimeout(function () { location.reload(); }, %d);</script>\n'
                 '</body></html>\n')


def checking_page(gw, req, stage):
    note(gw, req, browser="checking", check=stage)
    body = CHECKING_PAGE % (stage, int(sc(gw, "browser").get("reload_ms", 300)))
    return page(body.replace("</body>", picture_tag(gw) + "</body>"))


def browser_welcome(gw, req):
    """The pre-auth check for a browser; None lets the welcome page through."""
    if not sc(gw, "preauth").get("enabled"):
        return None
    if checked(gw, req):
        note(gw, req, browser="signin-form")
        return None
    r = checking_page(gw, req, "preauth")
    if "QSPREAUTH" not in req.cookies:
        tok = gw.sessions.issue_preauth()
        r.set_cookie("QSPREAUTH", tok)
        note(gw, req, preauth_cookie=tok)
    return r


def browser_postauth(gw, req, p):
    """The post-auth stage page: checking until the check of this sign-in's
    own QSPREAUTH has a verdict, then on to the login continuation."""
    if p.get("preauth") and req.cookies.get("QSPREAUTH") == p["preauth"] and checked(gw, req):
        note(gw, req, browser="moved-on")
        return redirect(login_path(gw) + "?loginmode=mode_postAuth&postauth=%s" % p["id"])
    r = checking_page(gw, req, "postauth")
    if sc(gw, "postauth").get("set_cookie", True) and not p.get("preauth"):
        tok = gw.sessions.issue_preauth()
        p["preauth"] = tok
        r.set_cookie("QSPREAUTH", tok)
    return r


def after_postauth(gw, req, p):
    """postauth.next = "starter0": the continuation leads through the starter page."""
    if sc(gw, "postauth").get("next", "home") != "starter0":
        return None
    p["xsauth"] = secrets.token_hex(16)
    p["stage"] = "starter0"
    return redirect(absolute(gw, req, "/quve/starter0.cgi?check=yes&signin=%s" % p["id"]))


STARTER_SCRIPT = ('<script>\nvar f = document.forms.frmStarter;\n'
                  'f.action = location.href;\n'
                  'if (f.tz_offset) f.tz_offset.value = -new Date().getTimezoneOffset();\n'
                  'if (f.clienttime) f.clienttime.value = Math.floor(Date.now() / 1000);\n'
                  'f.submit();\n</script>\n')


def self_submitting(body):
    at = body.rfind("</body>")
    return body[:at] + STARTER_SCRIPT + body[at:]


def end_tunnels(gw, qsid):
    """Ends the connections of a signed-out session's open tunnels (TLS
    close_notify, so a reconnection meets the ended session); how many."""
    import kmp
    n = 0
    for h in kmp.live(gw):
        if h.chan.qsid == qsid:
            h.drop("close_notify", why="signout")
            n += 1
    return n


# -- registration -----------------------------------------------------------------------

AUTH_PAGES = {"welcome.cgi": h_welcome, "welcome.html": h_welcome, "login.cgi": h_login,
              "remediate.cgi": h_remediate, "logout.cgi": h_logout, "pwexpired.cgi": h_pwexpired}


def h_auth(gw, req):
    leaf = req.path.rsplit("/", 1)[-1]
    h = AUTH_PAGES.get(leaf)
    if h is None and req.method == "GET" and req.path in sc(gw, "signin").get("paths", ["/"]):
        h = h_signin
    if h is None:
        return Response(404, body=b"not found\n")
    if h is h_login and req.method not in ("GET", "POST"):
        return Response(405)
    return h(gw, req)


def register(gw):
    add = gw.add_route
    add("GET", "/", h_signin, name="signin")
    add("*", "/quve-na/auth/", h_auth, name="auth")
    add("*", "/quve/starter0.cgi", h_starter0, name="starter0")
    add("GET", "/quve/starter.cgi", h_starter, name="starter")
    add("POST", "/quve-na/cc/ccupdate.cgi", h_ccupdate, name="ccupdate")
    add("GET", "/quve-na/hc/hcupdate.cgi", h_hcupdate, name="hcupdate")
    add("POST", "/quve-na/hc/tnchcupdate.cgi", h_tnc, name="tnchcupdate")
    add("GET", "/quve/home/norefr.cgi", h_norefr, name="norefr")
    add("GET", "/quve/home/space.gif", h_space, name="keepalive")
    add("GET", "/quve/home/am_params.cgi", h_am_params, name="am_params")
    add("GET", "/quve/home/index.cgi", h_home, name="home")
    add("GET", "/quve-na/ep/checkrealms.cgi", h_checkrealms, name="checkrealms")
    add("*", "/quve/uploadlog/uploadlog.cgi", h_upload, name="uploadlog")
    add("GET", "/quve/loop/", h_loop, name="loop")
    add("GET", "/quve/launch/", h_launch, name="launch")
    add("GET", PICTURE_PATH, h_picture, name="picture")
    register_watch(gw)


# -- page walks for a browser's request watcher ------------------------------------------
#
# `watch.steps`: where the browser goes next. Every page under /quve/watch/
# that a browser (a "Mozilla" agent) asks for takes the next entry, in the
# order asked, and moves on to it from the page's own script; a null entry or
# the end of the list serves a page that stays. Other agents (the host-check
# child follows the sign-in redirect too) get the same page without taking
# an entry. `watch.preauth`: the pages set QSPREAUTH when the request has
# none; `watch.cookie`: a Set-Cookie value (or a list of them) they add the same way. The leaf
# name is free, so a URL may hold any word the browser's
# watcher looks for ("/quve/watch/welcome.cgi?hideremed=1").

def h_watch_step(gw, req):
    w = sc(gw, "watch")
    steps = w.get("steps") or []
    nxt = None
    index = None
    if "Mozilla" in (req.headers.get("User-Agent") or ""):
        with gw.lock:
            index = gw.state.get("watch_index", 0)
            gw.state["watch_index"] = index + 1
        if index < len(steps):
            nxt = steps[index]
    note(gw, req, watch_index=index, watch_next=nxt)
    if nxt:
        body = ('<html><head><title>step</title></head><body>step %s\n<script>location.replace(%s);</script>'
                '</body></html>\n' % (esc(index), json.dumps(nxt)))
    else:
        body = '<html><head><title>end</title></head><body>end of the walk</body></html>\n'
    r = page(body)
    if w.get("preauth") and "QSPREAUTH" not in req.cookies:
        tok = gw.sessions.issue_preauth()
        r.set_cookie("QSPREAUTH", tok)
        note(gw, req, preauth_cookie=tok)
    extra = w.get("cookie") or []
    for c in [extra] if isinstance(extra, str) else extra:
        if c.split("=", 1)[0] not in req.cookies:
            r.add("Set-Cookie", c + "; path=/")
    return r


def register_watch(gw):
    gw.add_route("GET", "/quve/watch/", h_watch_step, name="watch")
