// The details of one connection, refreshed while the page is open.
"use strict";
var connName = decodeURIComponent(location.search.substring(1));
function setAdvancedConnDetails(connected, name, rx, tx, enc, comp, mode, ip, left) {
  var rows = [["Connection", name], ["Status", connected ? "Connected" : "Not connected"],
              ["Bytes received", rx], ["Bytes sent", tx], ["Encryption", enc],
              ["Compression", comp], ["Mode", mode], ["Address", ip], ["Session left (s)", left]];
  var body = document.getElementById("details");
  body.textContent = "";
  rows.forEach(function (r) {
    var tr = el("tr");
    tr.appendChild(el("th", r[0]));
    var td = el("td", String(r[1]));
    // A name of its own direction: nothing in it reorders the page around it.
    td.dir = "auto";
    tr.appendChild(td);
    body.appendChild(tr);
  });
}
function fetchDetails() { kyvelPost({command: "FetchAdvConnDetails", connName: connName}); }
window.addEventListener("load", function () { fetchDetails(); setInterval(fetchDetails, 2000); });
