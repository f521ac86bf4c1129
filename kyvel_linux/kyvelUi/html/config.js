// The connection editor.
"use strict";
// The program takes at most this many bytes (UTF-8) of each field, so they
// are counted here as it counts them, not as characters.
var limits = {connName: {bytes: 254, what: "The name"}, baseUrl: {bytes: 1023, what: "The sign-in URL"}};
function utf8Length(text) { return new TextEncoder().encode(text).length; }
// The field's text as it is sent, and whether it fits; its line under the
// field says how long it is against the limit, as it is typed.
function checkField(id) {
  var value = document.getElementById(id).value.trim(), n = utf8Length(value), lim = limits[id];
  var line = document.getElementById(id + "Limit"), over = n > lim.bytes;
  line.textContent = over ? lim.what + " is too long: " + n + " bytes in UTF-8, at most " + lim.bytes + "."
                          : n + " of " + lim.bytes + " bytes";
  line.className = over ? "limit over" : "limit";
  return over ? null : value;
}
// Once OK or Cancel has gone to the program the editor is done: the rest
// of a double click on either does nothing more.
var done = false;
var closing = false;
function checkAll() {
  var nameFits = checkField("connName") !== null, urlFits = checkField("baseUrl") !== null;
  var fits = nameFits && urlFits;
  document.getElementById("ok").disabled = !fits || done || closing;
  return fits;
}
function finish(message) {
  done = true;
  document.getElementById("ok").disabled = true;
  document.getElementById("cancel").disabled = true;
  kyvelPost(message);
}
// Called by the program once its window has begun to close: no connection
// can be added any more; Cancel still closes the editor.
function windowClosing() {
  closing = true;
  done = false;
  document.getElementById("ok").disabled = true;
  document.getElementById("cancel").disabled = false;
  raiseAlert("The window is closing: this connection cannot be added now.");
}
window.addEventListener("load", function () {
  ["connName", "baseUrl"].forEach(function (id) {
    document.getElementById(id).addEventListener("input", checkAll);
  });
  checkAll();
  document.getElementById("ok").onclick = function () {
    if (done || closing || !checkAll()) return;
    var name = document.getElementById("connName").value.trim();
    var url = document.getElementById("baseUrl").value.trim();
    if (!name || url.indexOf("https://") !== 0) {
      raiseAlert("Enter a name and a sign-in URL beginning with https://");
      return;
    }
    finish({command: "ConfigOK", connName: name, baseUrl: url, connNum: "0"});
  };
  document.getElementById("cancel").onclick = function () { if (!done) finish({command: "ConfigCancel"}); };
});
