// Added to the test's copies of the pages: reports every call the program
// makes into a page, and posts the messages the test queued for it.
(function () {
  "use strict";
  var base = "http://127.0.0.1:__PORT__";
  var page = location.pathname.split("/").pop().replace(".html", "");
  function rec(fn, args) {
    fetch(base + "/rec", {method: "POST", body: JSON.stringify({page: page, fn: fn, args: args})});
  }
  window.reportPwned = function () { rec("PWNED", Array.prototype.slice.call(arguments)); };
  // The page's own functions, for a measurement that must not count the reports.
  window.kyvelUnhooked = {};
  ["setAdvancedConnDetails", "raiseAlert", "AddConnectionToTable", "clearConnectionTable", "connDisconnected", "updateCert",
   "AddCollapseData", "AddCertificatesToTable", "raiseUIClosureAlert", "connectionTableListed",
   "closingNotKept"].forEach(function (n) {
    var orig = window[n];
    window.kyvelUnhooked[n] = orig;
    window[n] = function () {
      rec(n, Array.prototype.slice.call(arguments));
      if (orig) return orig.apply(this, arguments);
    };
  });
  function poll() {
    fetch(base + "/next?page=" + page).then(function (r) { return r.json(); }).then(function (list) {
      list.forEach(function (m) {
        // One script that throws does not drop those queued after it.
        try {
          if (m.js !== undefined) eval(m.js);
          else window.webkit.messageHandlers.kyvel.postMessage(m.text);
        } catch (e) {
          rec("threw", [String(e)]);
        }
      });
      setTimeout(poll, 50);
    }).catch(function () { setTimeout(poll, 200); });
  }
  rec("loaded", [location.href]);
  poll();
})();
