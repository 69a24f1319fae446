// Bringing the window forward when the program is started again.
#pragma once

#include <gtk/gtk.h>

namespace tavelin::shell {

// Shows the window and gives it the input focus. Unlike gtk_window_present, a minimised window stays
// minimised (focusing it would restore it), and the window keeps its place and size.
void show_and_focus(GtkWindow* window);

}  // namespace tavelin::shell
