#include "kyvel_linux/kyvelUi/ClickGuard.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "xplatform/qsxp/QSLog.h"

#define UI_EVENT "kyvelui"

namespace {

// A window of the program that went away: where it was on the screen, and
// when, on the clock of the display's events.
struct Gone {
    GtkWidget* window;  // only compared, never used
    GdkRectangle area;
    uint32_t at;
};
std::vector<Gone> g_gone;

// What a guarded window knows of its own clicks.
struct Clicks {
    bool shown = false;
    uint32_t shownAt = 0;
    bool dropping = false;  // the press of the click under way was dropped
    bool forward = false;   // brought forward by a press elsewhere
    uint32_t forwardAt = 0;
    unsigned forwardMs = 0;  // the desktop's double-click time then
    std::vector<guint> droppedKeys;  // keys whose press was dropped, still down
};
const char kClicksKey[] = "kyvel-clicks";

// Now, on the clock of the display's events: the X server's time, asked of
// it (the press of a click carries that clock's time of its making, however
// late the program sees it). Elsewhere, the monotonic clock.
uint32_t eventClockNow(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* w = gtk_widget_get_window(window);
    if (w && GDK_IS_X11_WINDOW(w)) return gdk_x11_get_server_time(w);
#endif
    (void)window;
    return uint32_t(g_get_monotonic_time() / 1000);
}

// Within the settle time since `at` (or made before it and seen only after).
bool settling(uint32_t eventTime, uint32_t at) { return int32_t(eventTime - at) < int32_t(kClickSettleMs); }

gboolean mappedCb(GtkWidget* window, GdkEvent*, gpointer) {
    Clicks* c = static_cast<Clicks*>(g_object_get_data(G_OBJECT(window), kClicksKey));
    if (c) {
        c->shown = true;
        c->shownAt = eventClockNow(window);
    }
    return FALSE;
}

void unmapCb(GtkWidget* window, gpointer) {
    GdkWindow* w = gtk_widget_get_window(window);
    if (!w) return;
    Gone g;
    g.window = window;
    gdk_window_get_frame_extents(w, &g.area);
    g.at = eventClockNow(window);
    // Only the last few matter: each is over after the settle time.
    if (g_gone.size() >= 32) g_gone.erase(g_gone.begin());
    g_gone.push_back(g);
}

// Within the double-click time since the window came forward (or made
// before it and seen only after).
bool restOfPress(const Clicks& c, uint32_t eventTime) {
    return c.forward && int32_t(eventTime - c.forwardAt) < int32_t(c.forwardMs);
}

bool strayPress(GtkWidget* window, const Clicks& c, const GdkEventButton* ev) {
    if (c.shown && settling(ev->time, c.shownAt)) return true;
    if (restOfPress(c, ev->time)) return true;
    for (const Gone& g : g_gone) {
        if (g.window == window || !settling(ev->time, g.at)) continue;
        int x = int(ev->x_root), y = int(ev->y_root);
        if (x >= g.area.x && x < g.area.x + g.area.width && y >= g.area.y && y < g.area.y + g.area.height)
            return true;
    }
    return false;
}

gboolean pressCb(GtkWidget*, GdkEventButton* ev, gpointer window) {
    Clicks* c = static_cast<Clicks*>(g_object_get_data(G_OBJECT(window), kClicksKey));
    if (!c) return FALSE;
    // A double or triple press follows its first: dropped with it.
    if (ev->type != GDK_BUTTON_PRESS) return c->dropping;
    c->dropping = strayPress(GTK_WIDGET(window), *c, ev);
    if (c->dropping && restOfPress(*c, ev->time))
        QSLOG(UI_EVENT, kQSLogInfo, "A click came within %u ms of the window being brought forward: dropped",
              c->forwardMs);
    else if (c->dropping)
        QSLOG(UI_EVENT, kQSLogInfo, "A click came within %u ms of a change under the pointer: dropped", kClickSettleMs);
    return c->dropping;
}

gboolean releaseCb(GtkWidget*, GdkEventButton*, gpointer window) {
    Clicks* c = static_cast<Clicks*>(g_object_get_data(G_OBJECT(window), kClicksKey));
    return c && c->dropping;
}

gboolean keyPressCb(GtkWidget*, GdkEventKey* ev, gpointer window) {
    Clicks* c = static_cast<Clicks*>(g_object_get_data(G_OBJECT(window), kClicksKey));
    if (!c || !restOfPress(*c, ev->time)) return FALSE;
    QSLOG(UI_EVENT, kQSLogInfo, "A key came within %u ms of the window being brought forward: dropped",
          c->forwardMs);
    if (std::find(c->droppedKeys.begin(), c->droppedKeys.end(), ev->keyval) == c->droppedKeys.end())
        c->droppedKeys.push_back(ev->keyval);
    return TRUE;
}

// The release of a dropped key goes with it; so does one whose press went
// to the window she pressed it in.
gboolean keyReleaseCb(GtkWidget*, GdkEventKey* ev, gpointer window) {
    Clicks* c = static_cast<Clicks*>(g_object_get_data(G_OBJECT(window), kClicksKey));
    if (!c) return FALSE;
    auto k = std::find(c->droppedKeys.begin(), c->droppedKeys.end(), ev->keyval);
    if (k != c->droppedKeys.end()) {
        c->droppedKeys.erase(k);
        return TRUE;
    }
    return restOfPress(*c, ev->time);
}

}  // namespace

void guardClicks(GtkWidget* window, GtkWidget* view) {
    g_object_set_data_full(G_OBJECT(window), kClicksKey, new Clicks(),
                           [](gpointer p) { delete static_cast<Clicks*>(p); });
    g_signal_connect(window, "map-event", G_CALLBACK(mappedCb), nullptr);
    g_signal_connect(window, "unmap", G_CALLBACK(unmapCb), nullptr);
    // Before the view's own handling, which would pass the click to the page.
    g_signal_connect_object(view, "button-press-event", G_CALLBACK(pressCb), window, (GConnectFlags)0);
    g_signal_connect_object(view, "button-release-event", G_CALLBACK(releaseCb), window, (GConnectFlags)0);
    g_signal_connect_object(view, "key-press-event", G_CALLBACK(keyPressCb), window, (GConnectFlags)0);
    g_signal_connect_object(view, "key-release-event", G_CALLBACK(keyReleaseCb), window, (GConnectFlags)0);
}

void broughtForward(GtkWidget* window) {
    Clicks* c = static_cast<Clicks*>(g_object_get_data(G_OBJECT(window), kClicksKey));
    if (!c) return;
    gint ms = 400;
    g_object_get(gtk_widget_get_settings(window), "gtk-double-click-time", &ms, nullptr);
    c->forward = true;
    c->forwardAt = eventClockNow(window);
    c->forwardMs = ms > 0 ? unsigned(ms) : 0;
}
