// Shared by the local pages: talking to the program, and her clicks.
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
// A name or URL set into a sentence of ours, in an element of its own
// direction (bdi): the isolates it holds balanced (a PDI it did not open
// dropped, one it left open closed at its end), since WebKit lets a PDI in
// the text end the element's isolation, and the words after it would then
// follow an override in the name.
function balancedIsolates(text) {
  var out = "", open = 0;
  for (var i = 0; i < text.length; i++) {
    var c = text.charAt(i);
    if (c === "\u2066" || c === "\u2067" || c === "\u2068") open++;
    else if (c === "\u2069") {
      if (!open) continue;
      open--;
    }
    out += c;
  }
  return out + "\u2069".repeat(open);
}
function el(tag, text) {
  var e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  return e;
}

// A click acts only on what she saw under the pointer: a press that comes
// within half a second of the page changing there (the page just shown, a
// control that moved, came or went) does nothing, nor does the rest of its
// click. The rest of a double click on a button that moves the layout thus
// lands on nothing. Controls are known by their id (a table row by its
// kyvelKey, a label by its control's id).
var kyvelSettleMs = 500;
(function () {
  // What lay where, after each change: the first entry is the page before
  // it was shown. Kept for as long as a click may still be judged by it.
  var shots = [{at: -Infinity, items: []}];
  var dropping = false;
  function keyOf(e) {
    if (e.id) return e.id;
    if (e.kyvelKey) return e.kyvelKey;
    if (e.tagName === "LABEL" && e.control && e.control.id) return "label:" + e.control.id;
    return null;
  }
  function add(items, all) {
    for (var i = 0; i < all.length; i++) {
      var k = keyOf(all[i]);
      if (!k) continue;
      var r = all[i].getBoundingClientRect();
      if (!r.width || !r.height) continue;
      // In the document's own coordinates: her own scrolling moves nothing.
      items.push(k, r.left + scrollX, r.top + scrollY, r.right + scrollX, r.bottom + scrollY);
    }
  }
  // A long table's rows are measured again only when they or the table's
  // place changed, not at every change elsewhere (a status line each 2 s).
  var rowsSeen = {marks: null, items: []};
  function rowItems() {
    var marks = [];
    Array.prototype.forEach.call(document.querySelectorAll("tbody"), function (b) {
      var r = b.getBoundingClientRect();
      marks.push(b, b.firstElementChild, b.childElementCount, r.left + scrollX, r.top + scrollY, r.width, r.height);
    });
    if (!rowsSeen.marks || !same(rowsSeen.marks, marks)) {
      var items = [];
      add(items, document.querySelectorAll("tr"));
      rowsSeen = {marks: marks, items: items};
    }
    return rowsSeen.items;
  }
  function snapshot() {
    var items = [];
    add(items, document.querySelectorAll("button, input, label, [data-guard]"));
    return items.concat(rowItems());
  }
  function same(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }
  function keysAt(items, x, y) {
    var keys = [];
    for (var i = 0; i < items.length; i += 5)
      if (x >= items[i + 1] && x < items[i + 3] && y >= items[i + 2] && y < items[i + 4]) keys.push(items[i]);
    return keys.sort().join("\n");
  }
  function changed() {
    var now = performance.now(), items = snapshot();
    if (same(shots[shots.length - 1].items, items)) return;
    shots.push({at: now, items: items});
    while (shots.length > 2 && shots[1].at < now - kyvelSettleMs) shots.shift();
  }
  // When it happened: the event's own time when it gives an earlier one
  // than now (a busy page sees a click later than she made it).
  function stray(e) {
    var t = performance.now();
    if (e.timeStamp > 0 && e.timeStamp < t) t = e.timeStamp;
    var x = e.clientX + scrollX, y = e.clientY + scrollY;
    for (var i = shots.length - 1; i >= 1 && t - shots[i].at < kyvelSettleMs; i--)
      if (keysAt(shots[i - 1].items, x, y) !== keysAt(shots[i].items, x, y)) return true;
    return false;
  }
  function guard(e) {
    // Only her pointer: a click made by the keyboard (detail 0) or by a
    // script is taken as it is.
    if (!e.isTrusted) return;
    if (e.type === "mousedown") dropping = e.detail > 0 && stray(e);
    else if (e.detail === 0) return;
    if (!dropping) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  }
  ["mousedown", "mouseup", "click", "dblclick", "auxclick"].forEach(function (n) {
    window.addEventListener(n, guard, true);
  });
  new MutationObserver(changed).observe(document.documentElement,
                                        {subtree: true, childList: true, attributes: true, characterData: true});
  window.addEventListener("load", changed);
  window.addEventListener("resize", changed);
})();
