// The native open, folder and save dialogs the page asks for.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace tavelin::shell {

// `options_json` is the page's options object; `done` gets the JSON result text (a path, a list of
// paths, or null when cancelled; see dialog_answer for names the page cannot hold) or an error.
using DialogDone = std::function<void(bool ok, std::string text)>;
void run_open_dialog(GtkWindow* parent, const std::string& options_json, DialogDone done);
void run_save_dialog(GtkWindow* parent, const std::string& options_json, DialogDone done);

}  // namespace tavelin::shell
