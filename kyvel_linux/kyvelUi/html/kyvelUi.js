// The main page: the connection table and the status of the selected one.
"use strict";
var conns = [];      // {name, url, cert, num}
var selected = -1;
var nextNum = 1;
var statusOf = {};   // connection name -> the last status text the program gave
// What the alert on show speaks of: the selected connection when it came and
// whether that one was connected then. It goes once that has changed.
var alertAbout = null;

function isConnected(name) { return statusOf[name] === "Connected"; }

// Called by the program (kyvel.js shows it).
var showAlert = raiseAlert;
raiseAlert = function (text) {
  var c = current();
  alertAbout = {name: c ? c.name : null, connected: c ? isConnected(c.name) : false};
  showAlert(text);
};
function endAlert() {
  alertAbout = null;
  clearAlert();
}
function statusChanged(name, status) {
  statusOf[name] = status;
  // (An alert raised with no connection selected speaks of whichever comes up.)
  if (alertAbout && (alertAbout.name === null || alertAbout.name === name) &&
      isConnected(name) !== alertAbout.connected) endAlert();
}

function rowOf(i) { return document.querySelectorAll("#conns tbody tr")[i]; }

function render() {
  var body = document.querySelector("#conns tbody");
  body.textContent = "";
  conns.forEach(function (c, i) {
    var tr = el("tr");
    tr.appendChild(el("td", c.name));
    tr.appendChild(el("td", c.url));
    tr.appendChild(el("td", c.cert || ""));
    if (i === selected) tr.className = "selected";
    tr.addEventListener("click", function () { selected = i; render(); refresh(); });
    body.appendChild(tr);
  });
}

// The whole list in one message: the program makes it one change of the
// store, keeping what the page does not show.
function saveStore() {
  var list = conns.map(function (c) { return {connName: c.name, baseUrl: c.url, preferredCert: c.cert || ""}; });
  kyvelPost({command: "SaveConnections", connList: JSON.stringify(list)});
}

function findNum(num) {
  for (var i = 0; i < conns.length; i++) if (String(conns[i].num) === String(num)) return i;
  return -1;
}

// Called by the program.
function AddConnectionToTable(name, url, num, isNew, cert) {
  for (var i = 0; i < conns.length; i++) if (conns[i].name === name) return;
  conns.push({name: name, url: url, cert: cert || "", num: String(nextNum++)});
  if (selected < 0) selected = 0;
  render();
  if (isNew) saveStore();
}
function updateCert(name, cert) {
  conns.forEach(function (c) { if (c.name === name) c.cert = cert; });
  render();
}
function connDisconnected(num) {
  var i = findNum(num);
  if (i >= 0) statusChanged(conns[i].name, "Disconnected");
  // Signed out: what was said of the session is over.
  if (alertAbout && alertAbout.connected) endAlert();
  document.getElementById("connStatus").textContent = "Disconnected";
  document.getElementById("compliance").textContent = "";
}
function AddCollapseData(status, url, num, name, compliance) {
  statusChanged(name, status);
  if (selected < 0 || conns[selected].name !== name) return;
  document.getElementById("connStatus").textContent = status;
  document.getElementById("compliance").textContent = compliance;
}
function raiseUIClosureAlert() { document.getElementById("closing").style.display = "block"; }

function current() { return selected >= 0 ? conns[selected] : null; }
function refresh() {
  var c = current();
  if (c) kyvelPost({command: "ShowCollapseScreen", connName: c.name, baseUrl: c.url, connNum: c.num});
}

window.addEventListener("load", function () {
  document.getElementById("add").onclick = function () { kyvelPost({command: "AddConnection"}); };
  document.getElementById("del").onclick = function () {
    if (selected < 0) return;
    conns.splice(selected, 1);
    selected = conns.length ? 0 : -1;
    render();
    saveStore();
  };
  document.getElementById("connect").onclick = function () {
    var c = current();
    if (!c) return;
    // A new attempt: the answer to the last one no longer holds.
    endAlert();
    kyvelPost({command: "startVpn", connName: c.name, baseUrl: c.url, connNum: c.num});
  };
  document.getElementById("disconnect").onclick = function () {
    var c = current();
    if (c) kyvelPost({command: "Disconnect", connNum: c.num});
  };
  document.getElementById("details").onclick = function () {
    var c = current();
    if (c) window.open("advancedConnDetails.html?" + encodeURIComponent(c.name));
  };
  document.getElementById("logs").onclick = function () { kyvelPost({command: "UploadLogs"}); };
  document.getElementById("detailed").onchange = function (e) {
    kyvelPost({command: e.target.checked ? "SetDetailedLogging" : "SetNormalLogging"});
  };
  document.getElementById("closeYes").onclick = function () { kyvelPost({command: "closeUI"}); };
  document.getElementById("closeNo").onclick = function () {
    document.getElementById("closing").style.display = "none";
  };
  kyvelPost({command: "FetchConnectionsFromStore"});
  setInterval(refresh, 2000);
});
