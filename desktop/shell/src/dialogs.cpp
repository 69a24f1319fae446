/*
 * Runs GTK native file choosers for the page's open and save requests. Options arrive as JSON
 * text; invalid options are answered at once with an error. Otherwise a heap-allocated Pending is
 * tied to the dialog's "response" signal and freed in on_response. That handler calls done once,
 * with "null" when the dialog is cancelled or with the answer dialog_answer builds from the chosen
 * paths.
 */
#include "dialogs.hpp"

#include <filesystem>
#include <utility>

#include "handed_paths.hpp"
#include "tavelin/json.hpp"

namespace tavelin::shell {

namespace {

using Json = json::Sorted;

// Holds the dialog's reference, released in on_response, together with the callback that receives
// the answer.
struct Pending {
    GtkFileChooserNative* dialog;
    bool multiple;
    DialogDone done;
};

// "*.wav" matching any letter case, as users' files come in both.
std::string any_case_pattern(const std::string& extension) {
    // Letters become both-case classes and glob metacharacters are bracketed to match literally:
    // "wav" gives "*.[wW][aA][vV]", and "a*" gives "*.[aA][*]".
    std::string p = "*.";
    for (unsigned char c : extension) {
        if (g_ascii_isalpha(c)) {
            p += '[';
            p += static_cast<char>(g_ascii_tolower(c));
            p += static_cast<char>(g_ascii_toupper(c));
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            p += '[';
            p += static_cast<char>(c);
            p += ']';
        } else {
            p += static_cast<char>(c);
        }
    }
    return p;
}

// Each object in "filters" becomes one filter, with an empty name when none is given. Non-objects
// and non-string extensions are skipped. An extension of "*" passes through unescaped and matches
// every file.
void add_filters(GtkFileChooser* chooser, const Json& options) {
    auto it = options.find("filters");
    if (it == options.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        auto n = f.find("name");
        std::string name = n != f.end() && n->is_string() ? n->get<std::string>() : std::string();
        gtk_file_filter_set_name(filter, name.c_str());
        if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
            for (const auto& e : *ext) {
                if (!e.is_string()) continue;
                std::string text = e.get<std::string>();
                gtk_file_filter_add_pattern(filter, text == "*" ? "*" : any_case_pattern(text).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// The chosen paths as the page's answer: those the page cannot name back are left out, and said so.
Result<std::string> chosen_paths(GtkFileChooser* chooser, bool multiple) {
    // Each file name GTK returns is freed after HandedPaths takes it, and then the list itself is
    // freed.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    HandedPaths handed;
    for (GSList* l = files; l; l = l->next) {
        handed.add_local(static_cast<const char*>(l->data));
        g_free(l->data);
    }
    g_slist_free(files);
    return dialog_answer(handed, multiple);
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    // Any response other than accept, such as cancel or closing the dialog, answers "null".
    Result<std::string> answer = std::string("null");
    if (response == GTK_RESPONSE_ACCEPT) answer = chosen_paths(GTK_FILE_CHOOSER(dialog), pending->multiple);
    // The callback is moved out and the record freed first, so nothing of Pending is touched once
    // done runs.
    auto done = std::move(pending->done);
    g_object_unref(pending->dialog);
    delete pending;
    if (answer)
        done(true, std::move(*answer));
    else
        done(false, answer.error().to_string());
}

// Only a JSON true counts; strings, numbers and missing keys give false.
bool flag(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Refuses unparsable text and objects with repeated keys. A JSON null counts as no options, and
// any other non-object is refused.
bool parse_options(const std::string& text, Json& out) {
    auto parsed = json::parse<Json>(text);
    if (!parsed || !parsed->repeats.empty()) return false;
    out = std::move(parsed->value);
    if (out.is_null()) out = Json::object();
    return out.is_object();
}

void show(GtkFileChooserNative* dialog, bool multiple, DialogDone done) {
    auto* pending = new Pending{dialog, multiple, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void run_open_dialog(GtkWindow* parent, const std::string& options_json, DialogDone done) {
    Json options;
    if (!parse_options(options_json, options)) return done(false, "invalid dialog options");
    bool directory = flag(options, "directory");
    bool multiple = flag(options, "multiple");
    auto* dialog = gtk_file_chooser_native_new(
        directory ? "Choose a folder" : "Open", parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // A folder chooser gets no filters.
    if (!directory) add_filters(chooser, options);
    show(dialog, multiple, std::move(done));
}

void run_save_dialog(GtkWindow* parent, const std::string& options_json, DialogDone done) {
    Json options;
    if (!parse_options(options_json, options)) return done(false, "invalid dialog options");
    auto* dialog = gtk_file_chooser_native_new("Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (auto it = options.find("defaultPath"); it != options.end() && it->is_string()) {
        std::filesystem::path p = it->get<std::string>();
        // The folder is set only when the parent directory exists; the file name is filled in
        // either way.
        if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path()))
            gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
    add_filters(chooser, options);
    show(dialog, false, std::move(done));
}

}  // namespace tavelin::shell
