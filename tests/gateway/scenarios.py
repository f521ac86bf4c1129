"""Scenario table of the test gateway. A scenario is BASE deep-merged with the
entries of its "base" chain and its own keys; README.md describes every key."""
import copy

BASE = {
    "description": "plain sign-in: redirect to the welcome page, one realm, starter0 page with xsauth, QSID",
    "tls": {"cert": "server", "max": None},
    "keepalive": True,
    "idle_timeout": 60,
    "answer_version": None,
    "no_reason": False,
    "drop_cookies": [],
    "faults": [],
    "sessions": {"preset": [], "require": True, "max_age": None},
    "signin": {"paths": ["/"], "location": "absolute", "folder": "url_default"},
    "welcome": {"realms": ["Users"], "form": "single", "cert_realm": "Certificates", "remediate": None,
                "picture_seconds": None},
    "login": {"users": None, "result": "starter0", "error_word": "failed", "location": None,
              "qsid": True, "check_realm": False, "realm_id": "3"},
    "starter0": {"xsauth": True, "tz_offset": True, "clienttime": True, "check_xsauth": True,
                 "next": "home"},
    "preauth": {"enabled": False, "hc_page": "loadhc", "cc_status": 200},
    "postauth": {"hc_page": "loadhc", "set_cookie": True, "repeat": 0, "cc_status": 200},
    "more_cred": {"next": "done", "users": None, "error_word": "failed"},
    "confirm": {"variant": "plain", "postfix_sid": "sid0001"},
    "roles": {"names": ["Employees", "Contractors"], "page": "div", "next": "done",
              "error_word": "no-roles"},
    "token": {"accept": None},
    "new_pin": {"refuse": 0},
    "remediate": {"mode": "confirm", "realms_remaining": 1, "realms_after": ["Users"],
                  "text": "Your computer does not meet the policy."},
    "password_expiration": {"loop": False},
    "timers": {"mode": "normal", "status": 200, "idle": 1800, "max": 36000, "lead": 300,
               "first_ago": 0, "last_ago": 0, "diff": 0, "count": 6, "pieces": None},
    "upload": {"maxsize": 10, "maxsize_status": 200, "status": 200, "body": "OK"},
    "checkrealms": {"count": None, "status": 200},
    "am_params": {"apps": {}, "status": 200},
    "logout": {},
    "tnc": {"replies": None, "status": 200, "set_preauth": None},
    "hc": {"rounds": None, "remediate": None, "remediate_limit": 1, "recommendation": None,
           "language": None, "compress": True, "wrap": 64, "conn_id": 1001, "strict": True,
           "enforce": False, "refuse_word": "no-access", "set_preauth": False, "fault": None, "fault_at": 0,
           "fault_count": 1, "stall_seconds": 3600, "inflate_max": None, "record_max": None},
    "loop": {"limit": None},
    "channel": {},
}

ERROR_WORDS = ["failed", "preauth", "select-role", "not-allowed", "admins-only", "ip-denied", "ua-denied",
               "no-auth", "move-on", "ip-blocked", "ssl-v3", "ssl-weak", "admin-recovery", "short-passwd",
               "changed-password", "account-locked-out", "account-expired", "no-access", "max-sessions",
               "denied-checkhostname", "no-roles", "too-many", "new-pin", "next-token", "installfail",
               "user-confirm", "wrong-cert", "revoked-cert", "passwordExpiration", "more-cred"]

SCENARIOS = {
    "basic": {},
    # sign-in URL and its redirect
    "signin_path": {"signin": {"location": "path"},
                    "description": "sign-in redirect with a path-only Location"},
    "signin_bare": {"signin": {"location": "bare"},
                    "description": "Location is just \"welcome.cgi\" (default login URL; \"/\" asked again serves the welcome page)"},
    "signin_query": {"signin": {"location": "query", "folder": "url_7"},
                     "description": "welcome URL in folder url_7 with a query (login URL drops the query)"},
    "signin_html": {"signin": {"location": "html"}, "description": "welcome.html instead of welcome.cgi"},
    "signin_none": {"signin": {"location": "none"}, "description": "sign-in URL answers 200 without Location"},
    "signin_long": {"signin": {"location": "long"}, "description": "Location of more than 1024 characters"},
    "signin_other": {"signin": {"location": "other"}, "description": "Location without welcome.cgi/.html"},
    # welcome page forms
    "realms_list": {"welcome": {"form": "list", "realms": ["Users", "Admins", "Guests"]},
                    "description": "welcome page with a realm select of three realms"},
    "realm_single": {"welcome": {"form": "single"}, "description": "one hidden realm field"},
    "realm_empty": {"welcome": {"form": "empty"}, "description": "a realm field with an empty value"},
    "realm_none": {"welcome": {"form": "none"}, "description": "welcome page without any realm field"},
    "realms_unterminated": {"welcome": {"form": "unterminated"}, "description": "<select without </select>"},
    "realms_select_no_realm": {"welcome": {"form": "select_no_realm"},
                               "description": "a select, but no realm field"},
    "realm_cert": {"welcome": {"form": "cert"},
                   "description": "welcome answers 302 login.cgi?realm=Certificates (realm from the client certificate)"},
    # login answers
    "login_starter0": {"login": {"result": "starter0"}, "description": "same as basic"},
    "login_starter": {"login": {"result": "starter"},
                      "description": "credentials answer 302 to starter.cgi with the QSID cookie"},
    "login_page": {"login": {"result": "page"}, "description": "credentials answer 200 with QSID"},
    "login_nocookie": {"login": {"result": "nocookie"}, "description": "credentials answer 200 without QSID"},
    "login_error": {"login": {"result": "error", "error_word": "failed"},
                    "description": "credentials answer 302 with p=<login.error_word> (default failed)"},
    "login_unknown_word": {"login": {"result": "error", "error_word": "no-such-word"},
                           "description": "an error word the client does not know"},
    "login_password": {"login": {"users": {"alice": "secret"}},
                       "description": "only alice/secret is accepted; others get p=failed"},
    "starter0_no_xsauth": {"starter0": {"xsauth": False}, "description": "starter0 page without xsauth"},
    "starter0_no_params": {"starter0": {"tz_offset": False, "clienttime": False},
                           "description": "starter0 page without tz_offset and clienttime"},
    "starter0_then_starter": {"starter0": {"next": "starter"},
                              "description": "starter0 POST leads to starter.cgi, which sets QSID"},
    # host checks
    "preauth": {"preauth": {"enabled": True, "hc_page": "loadhc"},
                "description": "QSPREAUTH on the welcome page; cache cleaner; host-check page with LoadHC"},
    "preauth_noloadhc": {"preauth": {"enabled": True, "hc_page": "plain"},
                         "description": "pre-auth host-check page without the LoadHC marker"},
    "preauth_noapplet": {"preauth": {"enabled": True, "hc_page": "noapplet"},
                         "description": "LoadHC marker but no setup applet block"},
    "preauth_unterminated": {"preauth": {"enabled": True, "hc_page": "unterminated"},
                             "description": "setup applet without </APPLET>"},
    "postauth": {"login": {"result": "postauth"},
                 "description": "credentials answer p=preauth&id&signinRealmId; cache cleaner; LoadHC page; continuation"},
    "postauth_noloadhc": {"login": {"result": "postauth"}, "postauth": {"hc_page": "plain"},
                          "description": "post-auth page without LoadHC; 302 to the continuation"},
    "postauth_nocookie": {"login": {"result": "postauth"}, "postauth": {"set_cookie": False},
                          "description": "post-auth check asked without a QSPREAUTH cookie"},
    "postauth_repeat": {"login": {"result": "postauth"}, "postauth": {"repeat": 1},
                        "description": "gateway asks for pre-auth again after the post-auth check"},
    # host-check exchange (hostcheck.py)
    "hc_preauth": {"preauth": {"enabled": True, "hc_page": "loadhc"},
                   "description": "pre-auth road with the host-check exchange: one file rule that passes"},
    "hc_postauth": {"login": {"result": "postauth"},
                    "description": "post-auth road with the host-check exchange"},
    "hc_rounds": {"preauth": {"enabled": True, "hc_page": "loadhc"},
                  "hc": {"rounds": [None, [{"policy": "Second", "provider": "file",
                                            "file": "/nonexistent/kyvel-hc-second", "flag": 0}]]},
                  "description": "two policy messages in one handshake"},
    "hc_remediate": {"preauth": {"enabled": True, "hc_page": "loadhc"},
                     "hc": {"rounds": [[{"policy": "Required", "provider": "file",
                                         "file": "/nonexistent/kyvel-hc-required", "flag": 1}]],
                            "remediate": "DELETE=/nonexistent/kyvel-hc-remove"},
                     "description": "a failing rule answered by REMEDIATE, then the retried handshake"},
    "hc_enforce": {"preauth": {"enabled": True, "hc_page": "loadhc"},
                   "hc": {"enforce": True,
                          "rounds": [[{"policy": "Required", "provider": "file",
                                       "file": "/nonexistent/kyvel-hc-required", "flag": 1}]]},
                   "description": "a failing rule; the sign-in is refused after the NOTOK"},
    # challenges
    "more_cred": {"login": {"result": "more_cred"}, "description": "second credentials, then QSID"},
    "more_cred_role": {"login": {"result": "more_cred"}, "more_cred": {"next": "select_role"},
                       "description": "second credentials, then role choice"},
    "more_cred_confirm": {"login": {"result": "more_cred"}, "more_cred": {"next": "confirm"},
                          "description": "second credentials, then open-session confirmation"},
    "confirm": {"login": {"result": "confirm"}, "confirm": {"variant": "plain"},
                "description": "confirmation page without the open-sessions table"},
    "confirm_sessions": {"login": {"result": "confirm"}, "confirm": {"variant": "sessions"},
                         "description": "open-sessions table, no maximum"},
    "confirm_max": {"login": {"result": "confirm"}, "confirm": {"variant": "max"},
                    "description": "open-sessions table, maximum number reached, postfixSID"},
    "select_role": {"login": {"result": "select_role"}, "description": "role page (div_SelectRole), then QSID"},
    "select_role_form": {"login": {"result": "select_role"}, "roles": {"page": "form"},
                         "description": "role page marked frmSelectRole"},
    "select_role_nomarker": {"login": {"result": "select_role"}, "roles": {"page": "none"},
                             "description": "role page with neither marker"},
    "select_role_confirm": {"login": {"result": "select_role"}, "roles": {"next": "confirm"},
                            "description": "role choice answered with p=user-confirm"},
    "next_token": {"login": {"result": "next_token"}, "token": {"accept": "424242"},
                   "description": "next-token form; token 424242 accepted"},
    "new_pin": {"login": {"result": "new_pin"}, "description": "new-PIN form; first PIN accepted"},
    "new_pin_retry": {"login": {"result": "new_pin"}, "new_pin": {"refuse": 1},
                      "description": "new-PIN form shown again once"},
    "remediate": {"login": {"result": "remediate"}, "remediate": {"mode": "confirm"},
                  "description": "remediate.cgi?stateId&realmId, confirm, continue"},
    "remediate_realms": {"login": {"result": "remediate"}, "remediate": {"mode": "realms", "realms_remaining": 1},
                         "description": "remediate.cgi?realmsremaining=1: back to the welcome page"},
    "remediate_norealms": {"login": {"result": "remediate"}, "remediate": {"mode": "realms", "realms_remaining": 0},
                           "description": "realmsremaining=0"},
    "remediate_neither": {"login": {"result": "remediate"}, "remediate": {"mode": "neither"},
                          "description": "remediation redirect with neither stateId nor realmsremaining"},
    "remediate_welcome": {"welcome": {"remediate": "confirm"},
                          "description": "welcome page answers a remediation redirect"},
    "password_expiration": {"login": {"result": "password_expiration"},
                            "description": "p=passwordExpiration; following it completes"},
    "password_expiration_loop": {"login": {"result": "password_expiration"},
                                 "password_expiration": {"loop": True},
                                 "description": "p=passwordExpiration redirect that repeats forever"},
    # session services
    "timers_5": {"timers": {"count": 5}, "description": "QSSessionTimers with five pieces"},
    "timers_7": {"timers": {"count": 7}, "description": "QSSessionTimers with seven pieces"},
    "timers_none": {"timers": {"mode": "none"}, "description": "norefr.cgi without QSSessionTimers"},
    "timers_status": {"timers": {"status": 500}, "description": "norefr.cgi answers 500"},
    "timers_nosemicolon": {"timers": {"mode": "nosemicolon"}, "description": "QSSessionTimers without ';'"},
    "timers_long": {"timers": {"mode": "long"}, "description": "QSSessionTimers value over 1023 characters"},
    "upload_denied": {"upload": {"maxsize": 0}, "description": "upload limit 0"},
    "upload_status": {"upload": {"status": 500, "body": "failed"}, "description": "upload answered 500"},
    "no_session_check": {"sessions": {"require": False},
                         "description": "session services answer without a valid QSID"},
    # TLS certificates
    "cert_expired": {"tls": {"cert": "expired"}, "description": "expired server certificate"},
    "cert_wronghost": {"tls": {"cert": "wronghost"}, "description": "certificate for another host name"},
    "cert_untrusted": {"tls": {"cert": "untrusted"}, "description": "certificate from an untrusted CA"},
    # faults
    "close_at_signin": {"faults": [{"path": "/", "action": "close"}],
                        "description": "sign-in URL: connection closed without an answer"},
    "stall_at_signin": {"faults": [{"path": "/", "action": "stall", "seconds": 3600}],
                        "description": "sign-in URL: no answer, connection held"},
    "close_at_login": {"faults": [{"method": "POST", "contains": "login.cgi", "action": "close"}],
                       "description": "credentials POST: connection closed without an answer"},
    "stall_at_login": {"faults": [{"method": "POST", "contains": "login.cgi", "action": "stall",
                                   "seconds": 3600}],
                       "description": "credentials POST: no answer"},
    "truncate_welcome": {"faults": [{"contains": "welcome.", "action": "truncate"}],
                         "description": "welcome page shorter than its Content-Length, then close"},
    "redirect_loop": {"faults": [{"path": "/", "action": "redirect_loop"}], "loop": {"limit": None},
                      "description": "sign-in URL redirects to itself; /quve/loop/N never ends"},
    "no_cookies": {"drop_cookies": "*", "description": "no Set-Cookie header is ever sent"},
    "no_keepalive": {"keepalive": False, "description": "every answer carries Connection: close"},
    "http10": {"answer_version": "HTTP/1.0", "description": "answers with HTTP/1.0 status lines"},
    "no_reason": {"no_reason": True, "description": "status lines without a reason phrase"},
}

# The tunnel service (key management and ESP), see KMP.md.
SCENARIOS.update({
    "tunnel_ssl": {"kmp": {}, "description": "configuration without ESP: packets as 300 messages"},
    "tunnel_esp": {"kmp": {"esp": {}}, "description": "ESP offered: AES-128, HMAC-SHA1, no compression"},
    "tunnel_esp_aes256_sha256": {"kmp": {"esp": {"encr": 5, "auth": 3}},
                                 "description": "ESP offered with AES-256 and HMAC-SHA256"},
    "tunnel_esp_lzo": {"kmp": {"esp": {"compr": 1}}, "description": "ESP with LZO payload compression"},
    "tunnel_esp_deflate": {"kmp": {"esp": {"compr": 2, "auth": 1}},
                           "description": "ESP with deflate payload compression and HMAC-MD5"},
    "tunnel_esp_tos": {"kmp": {"esp": {"tos": 1}}, "description": "ESP copying the inner TOS outward"},
    "tunnel_esp_blowfish": {"kmp": {"esp": {"encr": 1}},
                            "description": "ESP offered with a cipher the client must refuse"},
    "tunnel_esp_dropudp": {"kmp": {"esp": {}, "drop_udp": True},
                           "description": "ESP offered but UDP never answered: the client stays in SSL mode"},
    "tunnel_esp_rekey": {"kmp": {"esp": {}, "rekey_after": 3},
                         "description": "ESP with a rekey 302 three seconds after each key exchange"},
    "tunnel_esp_short_nonce": {"kmp": {"esp": {}, "nonce_len": 16},
                               "description": "group 7 nonce of 16 bytes: shorter than the keys need"},
})

# Reconnects of the tunnel service: the first service-4 channel is dropped once
# the client's first inner packet has come through (the tunnel is set up), and
# the gateway serves the reopen on the same session.
_DROP1 = {"drop": {"after": "packet", "action": "reset"}}
SCENARIOS.update({
    "tunnel_301_withheld": {"kmp": {"withhold_301": True},
                            "description": "the channel opens but no 301 ever comes"},
    "tunnel_drop_at_open": {"kmp": {"opens": [{"drop": {"after": "open", "action": "close"}}]},
                            "description": "first service-4 channel closed (close marker) right after the open; "
                                           "whether the client sees it as lost or broken depends on timing"},
    "tunnel_drop_before_setup": {"kmp": {"opens": [{"withhold_301": True,
                                                    "drop": {"after": "open", "action": "close", "delay": 2}}]},
                                 "description": "first service-4 channel: no 301, closed (close marker) two "
                                                "seconds after the open"},
    "tunnel_reconnect_same": {"kmp": {"opens": [_DROP1]},
                              "description": "first channel reset after the first packet; reopens get the same "
                                             "groups 1-6"},
    "tunnel_esp_reconnect_same": {"kmp": {"esp": {}, "opens": [_DROP1]},
                                  "description": "as tunnel_reconnect_same with ESP: reopens bring new keys"},
    "tunnel_reconnect_dns_changed": {"kmp": {"opens": [_DROP1], "later": {"dns": ["10.200.0.54"]}},
                                     "description": "first channel reset after the first packet; reopens send "
                                                    "another DNS list"},
    "tunnel_reconnect_301_withheld": {"kmp": {"opens": [_DROP1], "later": {"withhold_301": True}},
                                      "description": "first channel reset after the first packet; reopens get "
                                                     "no 301"},
    "tunnel_reopen_refused": {"kmp": {"opens": [_DROP1]}, "channel": {"open_code": {"4": [0, 5]}},
                              "description": "first channel reset after the first packet; every reopen refused"},
    "tunnel_second_open_refused": {"kmp": {"opens": [_DROP1]}, "channel": {"open_code": {"4": [0, 5, 0]}},
                                   "description": "first channel reset after the first packet; the second "
                                                  "service-4 open refused, the third served"},
})
for _a in ("close", "reset", "abort", "timeout", "close_notify"):
    SCENARIOS["tunnel_drop_" + _a] = {
        "kmp": {"opens": [{"drop": {"after": "packet", "action": _a}}]},
        "description": "first service-4 channel ended by %s after the first packet; reopens served" % _a}

for _w in ERROR_WORDS:
    SCENARIOS["login_error_" + _w.replace("-", "_")] = {
        "base": "login_error", "login": {"error_word": _w},
        "description": "credentials answer 302 with p=%s" % _w}


def _merge(base, over):
    out = copy.deepcopy(base)
    for k, v in over.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = _merge(out[k], v)
        else:
            out[k] = copy.deepcopy(v)
    return out


def resolve(data, _depth=0):
    """Full scenario dict for data (which may name a "base")."""
    if _depth > 16:
        raise ValueError("scenario base chain too deep")
    base_name = data.get("base")
    if base_name is None:
        base = BASE
    else:
        if base_name not in SCENARIOS:
            raise ValueError("unknown base scenario %r" % base_name)
        parent = SCENARIOS[base_name]
        if parent is data:
            base = BASE
        else:
            base = resolve(dict(parent, name=base_name), _depth + 1)
    own = {k: v for k, v in data.items() if k != "base"}
    out = _merge(base, own)
    out.setdefault("name", base_name or "custom")
    return out
