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

var renderPending = false;
function render() {
  renderPending = false;
  var rows = document.createDocumentFragment();
  conns.forEach(function (c, i) {
    var tr = el("tr");
    tr.appendChild(el("td", c.name));
    tr.appendChild(el("td", c.url));
    tr.appendChild(el("td", c.cert || ""));
    if (i === selected) tr.className = "selected";
    tr.kyvelRow = c;
    tr.addEventListener("click", function () { choose(c); });
    rows.appendChild(tr);
  });
  var body = document.querySelector("#conns tbody");
  body.textContent = "";
  body.appendChild(rows);
}
// Once this turn of the page is over, whatever more comes in it.
function renderSoon() {
  if (renderPending) return;
  renderPending = true;
  setTimeout(function () { if (renderPending) render(); }, 0);
}

// The row the user clicked is hers, also over the one a listing under way
// would select again.
function choose(row) {
  var i = conns.indexOf(row);
  if (i < 0) return;
  selected = i;
  keepSelected = null;
  render();
  refresh();
}

// The row the user sees selected.
function shownRow() {
  var tr = document.querySelector("#conns tbody tr.selected");
  return tr && conns.indexOf(tr.kyvelRow) >= 0 ? tr.kyvelRow : null;
}

// Changes to the store's lines, each named by the identity of the line the
// page was shown; the program makes them one change of the store and then
// shows the store's list again.
function saveStore(changes) {
  kyvelPost({command: "SaveConnections", connChanges: JSON.stringify(changes)});
}

// A line's identity is its text's digest and, after a "-", its number among
// the lines of the same text. Once a line is removed, the later ones of its
// text are one lower in the store: rows still to be named by them follow.
function lineRemoved(line) {
  var at = line.lastIndexOf("-"), text = line.slice(0, at), n = Number(line.slice(at + 1));
  conns.forEach(function (r) {
    if (!r.line) return;
    var i = r.line.lastIndexOf("-"), m = Number(r.line.slice(i + 1));
    if (r.line.slice(0, i) === text && m > n) r.line = text + "-" + (m - 1);
  });
}

function findNum(num) {
  for (var i = 0; i < conns.length; i++) if (String(conns[i].num) === String(num)) return i;
  return -1;
}

// The program lists the store as clearConnectionTable(), AddConnectionToTable()
// for each line, then connectionTableListed(), all in one script; the table
// is drawn at its end.
var keepSelected = null;
var numOfLine = {};  // the last listing's rows: line -> number
var numsOf = {};     // and name and URL -> their numbers, in order
// The names and lines of the table's rows since it was cleared.
var listedNames = new Set(), listedLines = new Set();
function sameConn(name, url) { return "\n" + name + "\n" + url; }
function clearConnectionTable() {
  var c = current();
  keepSelected = c ? {line: c.line, num: c.num, name: c.name, url: c.url} : null;
  numOfLine = {};
  numsOf = {};
  conns.forEach(function (r) {
    if (r.line) numOfLine[r.line] = r.num;
    var k = sameConn(r.name, r.url);
    (numsOf[k] = numsOf[k] || []).push(r.num);
  });
  conns = [];
  listedNames = new Set();
  listedLines = new Set();
  selected = -1;
  render();
}

// Called by the program: a line of the store (line, its identity), or one
// the user added in the editor (isNew), which is saved.
function AddConnectionToTable(name, url, num, isNew, cert, line) {
  // A row already listed is not listed twice; looked up, not searched for,
  // so that a listing costs its rows, not their square.
  if (!isNew && (line ? listedLines.has(line) : listedNames.has(name))) return;
  var row = {name: name, url: url, cert: cert || "", line: isNew ? null : (line || null)};
  listedNames.add(name);
  if (row.line) listedLines.add(row.line);
  // A row keeps its number while its line is listed; one whose line is not
  // may take its connection's at the listing's end.
  row.num = (row.line && numOfLine[row.line]) || String(nextNum++);
  row.ownNum = !!(isNew || (row.line && numOfLine[row.line]));
  if (row.line) delete numOfLine[row.line];
  conns.push(row);
  var k = keepSelected;
  if (k && k.line && k.line === row.line) {
    selected = conns.length - 1;
    keepSelected = null;
  }
  if (!isNew) {
    renderSoon();
    return;
  }
  render();
  saveStore([{op: "add", conn: {connName: name, baseUrl: url}}]);
}

// Called by the program at the end of a listing. A row whose line changed
// takes a number its connection (name and URL) had and no row holds; the
// kept row is the one with its number now, or else one of its connection.
function connectionTableListed() {
  var held = {};
  conns.forEach(function (r) { if (r.ownNum) held[r.num] = true; });
  var taken = {};  // name and URL -> how many of their numbers are used up
  conns.forEach(function (r) {
    if (r.ownNum) return;
    var k = sameConn(r.name, r.url), free = numsOf[k] || [], at = taken[k] || 0;
    while (at < free.length && held[free[at]]) at++;
    if (at < free.length) r.num = free[at++];
    taken[k] = at;
    r.ownNum = true;
    held[r.num] = true;
  });
  var k = keepSelected;
  keepSelected = null;
  if (k) {
    var at = -1;
    for (var i = 0; i < conns.length && at < 0; i++) if (conns[i].num === k.num) at = i;
    for (i = 0; i < conns.length && at < 0; i++) if (conns[i].name === k.name && conns[i].url === k.url) at = i;
    if (at >= 0) selected = at;
  }
  numOfLine = {};
  numsOf = {};
  render();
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
// Called by the program as it closes when changes of the list could not be
// kept: what was lost, said before the window goes. Nothing more is changed.
var leaving = false;
function closingNotKept(text) {
  leaving = true;
  document.getElementById("closing").style.display = "none";
  document.getElementById("notKeptText").textContent = text;
  var box = document.getElementById("notKept");
  box.style.display = "block";
  box.scrollIntoView();
}

function current() { return selected >= 0 ? conns[selected] : null; }
function refresh() {
  var c = current();
  if (c) kyvelPost({command: "ShowCollapseScreen", connName: c.name, baseUrl: c.url, connNum: c.num});
}

window.addEventListener("load", function () {
  document.getElementById("add").onclick = function () { if (!leaving) kyvelPost({command: "AddConnection"}); };
  document.getElementById("del").onclick = function () {
    var row = shownRow();
    if (!row || leaving) return;
    conns.splice(conns.indexOf(row), 1);
    // No row is chosen for her: the buttons act on none until she picks one
    // (a second click of a double click removes nothing more).
    selected = -1;
    render();
    // A row added here and not yet listed back has no line to name; it shows
    // again with the store's list.
    if (!row.line) return;
    lineRemoved(row.line);
    // The connection goes with it only to name the change, should the
    // window have to say it was not kept.
    saveStore([{op: "remove", line: row.line, conn: {connName: row.name, baseUrl: row.url}}]);
  };
  document.getElementById("connect").onclick = function () {
    var c = shownRow();
    if (!c || leaving) return;
    // A new attempt: the answer to the last one no longer holds.
    endAlert();
    kyvelPost({command: "startVpn", connName: c.name, baseUrl: c.url, connNum: c.num});
  };
  document.getElementById("disconnect").onclick = function () {
    var c = shownRow();
    if (c) kyvelPost({command: "Disconnect", connNum: c.num});
  };
  document.getElementById("details").onclick = function () {
    var c = shownRow();
    if (c) window.open("advancedConnDetails.html?" + encodeURIComponent(c.name));
  };
  document.getElementById("logs").onclick = function () { kyvelPost({command: "UploadLogs"}); };
  document.getElementById("detailed").onchange = function (e) {
    kyvelPost({command: e.target.checked ? "SetDetailedLogging" : "SetNormalLogging"});
  };
  document.getElementById("closeYes").onclick = function () { kyvelPost({command: "closeUI"}); };
  document.getElementById("notKeptOk").onclick = function () { kyvelPost({command: "closeUI"}); };
  document.getElementById("closeNo").onclick = function () {
    document.getElementById("closing").style.display = "none";
  };
  kyvelPost({command: "FetchConnectionsFromStore"});
  setInterval(refresh, 2000);
});
