#include "window_focus.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tavelin::shell {

namespace {

// The time of the start that asked for the window, so that the window manager grants the focus.
guint32 user_time(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) return gdk_x11_display_get_user_time(display);
#endif
    return GDK_CURRENT_TIME;
}

}  // namespace

void show_and_focus(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    gtk_widget_show(widget);
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (!surface || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED)) return;
    gdk_window_focus(surface, user_time(gdk_window_get_display(surface)));
}

}  // namespace tavelin::shell
