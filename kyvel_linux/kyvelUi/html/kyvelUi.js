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

// Changes to the store's lines, each named by the identity of the line the
// page was shown; the program makes them one change of the store and then
// shows the store's list again.
function saveStore(changes) {
  kyvelPost({command: "SaveConnections", connChanges: JSON.stringify(changes)});
}

function findNum(num) {
  for (var i = 0; i < conns.length; i++) if (String(conns[i].num) === String(num)) return i;
  return -1;
}

// Called by the program before it lists the store anew.
var keepSelected = null;
function clearConnectionTable() {
  var c = current();
  keepSelected = c ? {line: c.line, name: c.name, url: c.url} : null;
  // A row keeps its number while its line, or its connection, is listed.
  numOfLine = {};
  conns.forEach(function (r) {
    if (r.line) numOfLine[r.line] = r.num;
    numOfLine["\n" + r.name + "\n" + r.url] = r.num;
  });
  conns = [];
  selected = -1;
  render();
}
var numOfLine = {};

// Called by the program: a line of the store (line, its identity), or one
// the user added in the editor (isNew), which is saved.
function AddConnectionToTable(name, url, num, isNew, cert, line) {
  if (!isNew) {
    for (var i = 0; i < conns.length; i++)
      if (line ? conns[i].line === line : conns[i].name === name) return;
  }
  var same = "\n" + name + "\n" + url;
  var row = {name: name, url: url, cert: cert || "", line: isNew ? null : (line || null),
             num: (line && numOfLine[line]) || numOfLine[same] || String(nextNum++)};
  delete numOfLine[same];
  if (line) delete numOfLine[line];
  conns.push(row);
  var k = keepSelected;
  if (k && (k.line ? k.line === row.line : k.name === name && k.url === url)) {
    selected = conns.length - 1;
    keepSelected = null;
  } else if (selected < 0) {
    selected = 0;
  }
  render();
  if (isNew) saveStore([{op: "add", conn: {connName: name, baseUrl: url}}]);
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
    var row = conns.splice(selected, 1)[0];
    selected = conns.length ? 0 : -1;
    render();
    // A row added here and not yet listed back has no line to name; it shows
    // again with the store's list.
    if (row.line) saveStore([{op: "remove", line: row.line}]);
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
