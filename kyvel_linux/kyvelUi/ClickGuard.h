// No stray click acts on a window of the program: a press that comes within
// half a second of what lies under the pointer changing (the window itself
// just shown, another of the program's windows just gone from over that
// place) is dropped with the rest of its click, before the page sees it.
// A window brought forward by a press elsewhere drops the presses (button
// or key) that reach it within the desktop's double-click time: the rest of
// that double press.
#pragma once

#include <gtk/gtk.h>

// How long a change keeps the clicks over it from acting (ms).
constexpr unsigned kClickSettleMs = 500;

// Watches a window of the program and guards the clicks on its view.
void guardClicks(GtkWidget* window, GtkWidget* view);

// The guarded window has just been brought forward.
void broughtForward(GtkWidget* window);
