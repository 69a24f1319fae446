/*
 * Keeps one drag's state across GTK's drag signals on the web view: `handed_` holds the items,
 * `inside_` marks that data has been seen and "enter" sent, `dropped_` tells the deferred leave
 * that a drop followed, and `waiting_for_data_` marks a drop that arrived before any data. Data
 * arriving while outside reports "enter", motion then reports "over", a drop reports "drop" at
 * once or after asking for the data, and a leave resets everything on the next idle pass. Each
 * report is built from `handed_` by drag_event.
 */
#include "drops.hpp"

namespace tavelin::shell {

// Each handler gets `this` as its data, as does the idle callback queued on leave, so the reporter
// must outlive the view's drag signals.
DropReporter::DropReporter(GtkWidget* view, std::function<void(std::string)> report) : report_(std::move(report)) {
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
}

// The payload always reflects the current `handed_`, so it must be filled before the report.
void DropReporter::report(const char* type) { report_(drag_event(type, handed_)); }

void DropReporter::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer self) {
    auto* drops = static_cast<DropReporter*>(self);
    HandedPaths handed;
    // g_filename_from_uri yields nothing for a non-file address, so such entries are skipped;
    // `host` is set only when the address names a host.
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) {
            gchar* host = nullptr;
            if (gchar* file = g_filename_from_uri(*u, &host, nullptr)) {
                // A host that is not this computer goes to add_remote and is refused there, even
                // if the path exists here.
                if (host && !is_this_host(host, g_get_host_name()))
                    handed.add_remote(host, file);
                else
                    handed.add_local(file);
                g_free(file);
            }
            g_free(host);
        }
        g_strfreev(uris);
    }
    // Each delivery replaces the items wholesale.
    drops->handed_ = std::move(handed);
    // The drop came first and asked for this data; it is reported now. The emission is stopped so
    // the web view's own handler never sees the data and does not open the file.
    if (drops->waiting_for_data_) {
        drops->waiting_for_data_ = false;
        drops->report("drop");
        drops->handed_ = {};
        gtk_drag_finish(context, TRUE, FALSE, time);
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        return;
    }
    // The first data outside a drag counts as its entry.
    if (!drops->inside_) {
        drops->inside_ = true;
        drops->dropped_ = false;
        drops->report("enter");
    }
}

// Before any data there are no paths to show, so motion stays silent until "enter" has been sent.
gboolean DropReporter::on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
    auto* drops = static_cast<DropReporter*>(self);
    if (drops->inside_) drops->report("over");
    return FALSE;  // the web view still answers the drag itself
}

void DropReporter::on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    // GTK reports a leave just before every drop; only a leave without a drop after it is one.
    g_idle_add(
        [](gpointer self) -> gboolean {
            auto* drops = static_cast<DropReporter*>(self);
            // Running on idle, after any drop handler that follows the leave has set `dropped_`;
            // either way all state is reset for the next drag.
            if (drops->inside_ && !drops->dropped_) drops->report("leave");
            drops->inside_ = false;
            drops->dropped_ = false;
            drops->handed_ = {};
            return G_SOURCE_REMOVE;
        },
        self);
}

gboolean DropReporter::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self) {
    auto* drops = static_cast<DropReporter*>(self);
    // Set first so the leave queued just before this drop stays silent.
    drops->dropped_ = true;
    if (drops->inside_) {
        drops->report("drop");
        // TRUE claims the drop, keeping it away from the web view.
        gtk_drag_finish(context, TRUE, FALSE, time);
        return TRUE;
    }
    // No data seen yet: ask for it, the drop is reported when it arrives.
    drops->waiting_for_data_ = true;
    // The answer comes to on_data, where `waiting_for_data_` makes it report the drop.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

}  // namespace tavelin::shell
