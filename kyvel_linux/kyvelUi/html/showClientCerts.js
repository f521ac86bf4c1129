// The certificate list: the program fills it, the user picks one.
"use strict";
var chosen = null;
function AddCertificatesToTable(name, subject, issuer, expiry, cn) {
  var tr = el("tr");
  [name, subject, issuer, expiry, cn].forEach(function (t) { tr.appendChild(el("td", t)); });
  tr.addEventListener("click", function () {
    document.querySelectorAll("#certs tr.selected").forEach(function (r) { r.className = ""; });
    tr.className = "selected";
    chosen = name;
  });
  document.querySelector("#certs tbody").appendChild(tr);
}
window.addEventListener("load", function () {
  document.getElementById("use").onclick = function () {
    if (chosen === null) return;
    kyvelPost({command: "HandleSelectedCert", selectedCertIssuerName: chosen});
    window.close();
  };
  kyvelPost({command: "showClientCerts"});
});
