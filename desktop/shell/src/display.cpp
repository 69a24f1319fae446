// The toolkit's start: the program's name goes into every message and the window's class (so a
// dock matches the window to the desktop entry), and a missing display is an error the caller
// reports, rather than a message GTK prints before it ends the process.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "tavelin/shell/shell.hpp"

namespace tavelin::shell {

Result<void> open_display(const Options& options) {
    if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
    if (gtk_init_check(nullptr, nullptr)) {
        // Set after the toolkit's start, which makes the class the name with a capital letter.
        if (!options.program_name.empty()) gdk_set_program_class(options.program_name.c_str());
        return {};
    }
    const char* name = gdk_get_display_arg_name();
    if (!name) name = std::getenv("DISPLAY");
    return Error(std::string("cannot open display: ") + (name ? name : ""));
}

}  // namespace tavelin::shell
