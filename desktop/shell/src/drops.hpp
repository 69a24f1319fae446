// Files dragged onto the web view, reported to the page with their paths. The page's own drop event
// carries no paths, so they come from GTK's drag signals; the drop itself is taken from the web view
// so it never opens the file.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "handed_paths.hpp"

namespace tavelin::shell {

class DropReporter {
public:
    // `report` gets each event's JSON payload: {"type": "enter" | "over" | "leave" | "drop", "paths": [...]},
    // and on a drop that left items out, "refused": one line for the user saying which and why.
    DropReporter(GtkWidget* view, std::function<void(std::string)> report);
    DropReporter(const DropReporter&) = delete;
    DropReporter& operator=(const DropReporter&) = delete;

private:
    static void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                        guint time, gpointer self);
    static gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
    static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
    static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self);

    void report(const char* type);

    std::function<void(std::string)> report_;
    // The items of the drag over the window, known from the moment it enters.
    HandedPaths handed_;
    bool inside_ = false;
    bool waiting_for_data_ = false;
    bool dropped_ = false;
};

}  // namespace tavelin::shell
