// Shared by the local pages: talking to the program.
"use strict";
function kyvelPost(obj) {
  window.webkit.messageHandlers.kyvel.postMessage(JSON.stringify(obj));
}
function raiseAlert(text) {
  var box = document.getElementById("alert");
  if (box) { box.textContent = text; box.style.display = "block"; } else { window.alert(text); }
}
function clearAlert() {
  var box = document.getElementById("alert");
  if (box) { box.textContent = ""; box.style.display = "none"; }
}
function el(tag, text) {
  var e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  return e;
}
