// The connection editor.
"use strict";
window.addEventListener("load", function () {
  document.getElementById("ok").onclick = function () {
    var name = document.getElementById("connName").value.trim();
    var url = document.getElementById("baseUrl").value.trim();
    if (!name || url.indexOf("https://") !== 0) {
      raiseAlert("Enter a name and a sign-in URL beginning with https://");
      return;
    }
    kyvelPost({command: "ConfigOK", connName: name, baseUrl: url, connNum: "0"});
  };
  document.getElementById("cancel").onclick = function () { kyvelPost({command: "ConfigCancel"}); };
});
