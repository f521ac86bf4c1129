// The main page: the connection table and the status of the picked one.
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

// A cell of text of its own direction: nothing in a name or URL (a
// right-to-left override) reorders what is shown around it.
function isolated(tag, text) {
  var e = el(tag, text);
  e.dir = "auto";
  return e;
}

var renderPending = false;
function render() {
  renderPending = false;
  var rows = document.createDocumentFragment();
  conns.forEach(function (c, i) {
    var tr = el("tr");
    tr.appendChild(isolated("td", c.name));
    tr.appendChild(isolated("td", c.url));
    tr.appendChild(isolated("td", c.cert || ""));
    if (i === selected) tr.className = "selected";
    tr.kyvelRow = c;
    // What lies under her pointer: a row is the same row while it keeps its number.
    tr.kyvelKey = "row:" + c.num;
    // Focus can come back to it (not a stop of Tab).
    tr.tabIndex = -1;
    tr.addEventListener("click", function () { choose(c); });
    rows.appendChild(tr);
  });
  var body = document.querySelector("#conns tbody");
  body.textContent = "";
  body.appendChild(rows);
  showControls();
}

// The buttons that act on a connection act only on the one she picked:
// without one they are off, and the status line says to pick one. Once the
// window closes, nothing acts.
var pickPromptShown = false;
function showControls() {
  var c = current();
  ["del", "connect", "disconnect", "details"].forEach(function (id) {
    document.getElementById(id).disabled = !c || leaving;
  });
  ["add", "logs", "detailed"].forEach(function (id) { document.getElementById(id).disabled = leaving; });
  var status = document.getElementById("connStatus");
  if (!c) {
    status.textContent = conns.length ? "Pick a connection in the list." : "The list is empty: add a connection.";
    document.getElementById("compliance").textContent = "";
    pickPromptShown = true;
  } else if (pickPromptShown) {
    // What was last said of this one until the program says it again.
    status.textContent = statusOf[c.name] || "";
    pickPromptShown = false;
  }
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
var listedOnce = false;
function connectionTableListed() {
  hideWithdrawn();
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
  // At start the first connection is picked for her.
  var pickFirst = !listedOnce && selected < 0 && conns.length > 0;
  listedOnce = true;
  if (pickFirst) selected = 0;
  render();
  if (pickFirst) refresh();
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
  if (!current()) return;
  document.getElementById("connStatus").textContent = "Disconnected";
  document.getElementById("compliance").textContent = "";
}
function AddCollapseData(status, url, num, name, compliance) {
  if (withdrawalAnswered(num)) return;
  statusChanged(name, status);
  if (selected < 0 || conns[selected].name !== name) return;
  document.getElementById("connStatus").textContent = status;
  document.getElementById("compliance").textContent = compliance;
}
function raiseUIClosureAlert() { document.getElementById("closing").style.display = "block"; }
// Called by the program once it has begun to close: nothing more is done.
var leaving = false;
function windowClosing() {
  leaving = true;
  answerDelete(false);
  document.getElementById("closing").style.display = "none";
  showControls();
}
// Called by the program as it closes when changes of the list could not be
// kept: what was lost, said before the window goes.
function closingNotKept(text) {
  windowClosing();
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

// Delete asks first, naming the connection; its own Delete takes no click
// of hers in its first half second (it shows greyed meanwhile), so the rest
// of a double click cannot answer it.
var asking = null;  // the row asked about
var asked = 0;      // questions asked so far
var askedFrom = null;  // where her focus was: the element, or the row's key
function askDelete() {
  var row = shownRow();
  if (!row || leaving || asking) return;
  asking = row;
  var from = document.activeElement;
  askedFrom = from && from !== document.body ? from : {kyvelKey: "row:" + row.num};
  var thisOne = ++asked;
  var text = document.getElementById("askText");
  text.textContent = "";
  text.appendChild(document.createTextNode("Delete the connection "));
  text.appendChild(el("bdi", balancedIsolates(row.name)));
  text.appendChild(document.createTextNode(" ("));
  text.appendChild(el("bdi", balancedIsolates(row.url)));
  text.appendChild(document.createTextNode(") from the list?"));
  var yes = document.getElementById("askDelete");
  yes.classList.add("arming");
  setTimeout(function () { if (asked === thisOne) yes.classList.remove("arming"); }, kyvelSettleMs);
  document.getElementById("ask").style.display = "flex";
  // (From its first words, whatever the last question left scrolled.)
  text.scrollTop = 0;
  setBehindQuestion(true);
  document.getElementById("askCancel").focus();
}
// While the question is up, the keyboard reaches only its own buttons, as
// the pointer does: the rest of the page is inert, and Tab goes round them.
function setBehindQuestion(inert) {
  Array.prototype.forEach.call(document.body.children, function (e) {
    if (e.id !== "ask") e.inert = inert;
  });
}
var askButtons = ["askCancel", "askDelete"];
function keyWhileAsking(e) {
  if (e.key === "Escape") {
    answerDelete(false);
    return;
  }
  // (Shift+Tab comes as the X key "ISO_Left_Tab", which WebKit does not
  // name "Tab"; its code is the Tab key's all the same.)
  if (e.key !== "Tab" && e.keyCode !== 9) return;
  e.preventDefault();
  var at = askButtons.indexOf(document.activeElement ? document.activeElement.id : "");
  var next = at < 0 ? 0 : (at + (e.shiftKey ? askButtons.length - 1 : 1)) % askButtons.length;
  document.getElementById(askButtons[next]).focus();
}
// The row asked about as the table holds it now: a listing meanwhile made
// it anew under the same number.
function rowAskedAbout(row) {
  if (conns.indexOf(row) >= 0) return row;
  var i = findNum(row.num);
  return i >= 0 && conns[i].name === row.name && conns[i].url === row.url ? conns[i] : null;
}
// Her focus goes back where it was once the question is gone: that element,
// its row as the table holds it now, or (gone, or now off) the list.
function focusBack(from) {
  var to = from;
  if (to && to.kyvelKey) {
    to = null;
    Array.prototype.forEach.call(document.querySelectorAll("#conns tbody tr"), function (tr) {
      if (tr.kyvelKey === from.kyvelKey) to = tr;
    });
  }
  if (!to || !to.isConnected || to.disabled) to = document.getElementById("conns");
  to.focus();
}
function answerDelete(yes) {
  var row = asking;
  asking = null;
  document.getElementById("ask").style.display = "none";
  setBehindQuestion(false);
  if (!row) return;
  row = rowAskedAbout(row);
  if (yes && row && !leaving) deleteRow(row);
  var from = askedFrom;
  askedFrom = null;
  focusBack(from);
}

// Withdrawals of rows added here and deleted before they were listed back,
// until the program is known to have them: each waits for the answer to a
// request sent after it (the program answers in order), and until then a
// list the program sent before it leaves out that connection's last line.
var withdrawals = [];  // {name, url, tag}
var withdrawalsSent = 0;
function withdrawalAnswered(num) {
  for (var i = 0; i < withdrawals.length; i++)
    if (withdrawals[i].tag === num) {
      withdrawals.splice(i, 1);
      return true;
    }
  return false;
}
function hideWithdrawn() {
  var sel = current();
  withdrawals.forEach(function (w) {
    for (var i = conns.length - 1; i >= 0; i--)
      if (conns[i].line && conns[i].name === w.name && conns[i].url === w.url) {
        conns.splice(i, 1);
        return;
      }
  });
  selected = sel ? conns.indexOf(sel) : -1;
}

function deleteRow(row) {
  conns.splice(conns.indexOf(row), 1);
  // No row is chosen for her: the buttons act on none until she picks one.
  selected = -1;
  render();
  var conn = {connName: row.name, baseUrl: row.url};
  if (!row.line) {
    // Added here and not yet listed back: no line to name. The program
    // withdraws the add (or removes its line once made).
    saveStore([{op: "remove", conn: conn}]);
    var w = {name: row.name, url: row.url, tag: "withdrawn-" + (++withdrawalsSent)};
    withdrawals.push(w);
    kyvelPost({command: "ShowCollapseScreen", connName: "", baseUrl: "", connNum: w.tag});
    return;
  }
  lineRemoved(row.line);
  // The connection goes with it only to name the change, should the
  // window have to say it was not kept.
  saveStore([{op: "remove", line: row.line, conn: conn}]);
}

window.addEventListener("load", function () {
  document.getElementById("add").onclick = function () { if (!leaving) kyvelPost({command: "AddConnection"}); };
  document.getElementById("del").onclick = askDelete;
  document.getElementById("askDelete").onclick = function (e) {
    if (e.isTrusted && e.target.classList.contains("arming")) return;
    answerDelete(true);
  };
  document.getElementById("askCancel").onclick = function () { answerDelete(false); };
  document.addEventListener("keydown", function (e) {
    if (asking) {
      keyWhileAsking(e);
      return;
    }
    if (e.key === "Delete" && !e.repeat) askDelete();
  });
  document.getElementById("connect").onclick = function () {
    var c = shownRow();
    if (!c || leaving) return;
    // A new attempt: the answer to the last one no longer holds.
    endAlert();
    kyvelPost({command: "startVpn", connName: c.name, baseUrl: c.url, connNum: c.num});
  };
  document.getElementById("disconnect").onclick = function () {
    var c = shownRow();
    if (c && !leaving) kyvelPost({command: "Disconnect", connNum: c.num});
  };
  document.getElementById("details").onclick = function () {
    var c = shownRow();
    if (c && !leaving) window.open("advancedConnDetails.html?" + encodeURIComponent(c.name));
  };
  document.getElementById("logs").onclick = function () { if (!leaving) kyvelPost({command: "UploadLogs"}); };
  document.getElementById("detailed").onchange = function (e) {
    kyvelPost({command: e.target.checked ? "SetDetailedLogging" : "SetNormalLogging"});
  };
  document.getElementById("closeYes").onclick = function () { kyvelPost({command: "closeUI"}); };
  document.getElementById("notKeptOk").onclick = function () { kyvelPost({command: "closeUI"}); };
  document.getElementById("closeNo").onclick = function () {
    document.getElementById("closing").style.display = "none";
  };
  showControls();
  kyvelPost({command: "FetchConnectionsFromStore"});
  setInterval(refresh, 2000);
});
