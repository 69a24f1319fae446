/*
 * Runs the GTK application that hosts the web view: `run` builds one `GtkShell`, which creates the
 * window on the first activation and hands later activations to `on_second_instance`. The page
 * reaches the program through the injected bridge script; each message arrives in
 * `on_script_message`, must be a JSON object with a string "op", and is answered through a
 * `PendingCall`. Events travel the other way through `emit`, which queues them under a mutex from
 * any thread and drains them on the UI thread into one JavaScript call each. Navigation is held to
 * the app scheme, and when the automation variable is set a WebDriver session drives the same
 * view.
 */
#include "tavelin/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "asset_scope.hpp"
#include "bridge_script.hpp"
#include "dialogs.hpp"
#include "drops.hpp"
#include "embedded_files.hpp"
#include "opener.hpp"
#include "page_calls.hpp"
#include "schemes.hpp"
#include "tavelin/json.hpp"
#include "tavelin/text.hpp"
#include "url_patterns.hpp"
#include "window_focus.hpp"

namespace tavelin::shell {

namespace {

constexpr const char* kStartUri = "app://main/index.html";
constexpr const char* kDropEvent = "tavelin://drag-drop";
// Set by whoever drives the window through WebDriver; the web context refuses automation otherwise.
constexpr const char* kAutomationVariable = "TAVELIN_AUTOMATION";

class GtkShell final : public Shell {
public:
    // `schemes_` is kept as a member because `register_schemes` needs its config to outlive the
    // context; the shell is never destroyed. Automation is on for any non-empty value but "0": "1"
    // or "yes" turn it on, "" or "0" leave it off.
    explicit GtkShell(Options options) : opt_(std::move(options)) {
        schemes_.files = opt_.files;
        schemes_.content_security_policy = opt_.content_security_policy;
        schemes_.asset_root = opt_.asset_root;
        const char* a = std::getenv(kAutomationVariable);
        automation_ = a && *a && std::string_view(a) != "0";
    }

    int run();

    // May run on any thread; the lock guards `events_` against `deliver_events` swapping it out on
    // the UI thread.
    void emit(std::string_view event, std::string payload_json) override {
        {
            std::lock_guard lock(events_mu_);
            events_.emplace_back(std::string(event), std::move(payload_json));
        }
        // Draining the whole queue keeps call order also when the UI thread emits while events of
        // other threads are still queued.
        on_ui_thread([this] { deliver_events(); });
    }

    // Does nothing before the window exists or after it is destroyed, because the destroy handler
    // clears `window_`.
    void show_main() override {
        if (window_) show_and_focus(window_);
    }

    Result<void> open_url(const std::string& url) override { return open_with_default_handler(url); }
    Result<void> reveal_item(const std::filesystem::path& path) override { return reveal_in_file_manager(path); }

    // Public so that the free function `close_on_signal` can register it as a GLib Unix signal
    // source.
    static gboolean on_quit_signal(gpointer self);

private:
    static void on_activate(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->activate(); }
    void paint_background();
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

    void activate();
    void create_window();
    void handle_call(const std::string& message, std::shared_ptr<PendingCall> call);
    void deliver_events();

    Options opt_;
    SchemeConfig schemes_;
    bool automation_ = false;
    bool started_ = false;
    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;

    std::mutex events_mu_;
    std::deque<std::pair<std::string, std::string>> events_;
    std::unique_ptr<DropReporter> drops_;
};

// A signal the starter left ignored stays ignored (a shell script's background job ignores SIGINT,
// so that an interrupt at the terminal leaves it running); 0 then, else the source's id.
guint close_on_signal(int sig, GtkShell* shell) {
    // Passing no new action only reads the current disposition and leaves it unchanged.
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) return 0;
    return g_unix_signal_add(sig, GtkShell::on_quit_signal, shell);
}

gboolean GtkShell::on_quit_signal(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->window_)
        gtk_window_close(shell->window_);
    else if (shell->app_)
        g_application_quit(G_APPLICATION(shell->app_));
    // Closing the window lets the application end once its last window is gone; with no window it
    // is quit directly. The source stays installed so a repeated signal is handled too; `run`
    // removes it after the main loop returns.
    return G_SOURCE_CONTINUE;
}

// A start of the program with the same application id activates this running instance again, so
// only the first activation builds the window.
void GtkShell::activate() {
    if (started_) {
        if (opt_.on_second_instance) opt_.on_second_instance(*this);
        return;
    }
    started_ = true;
    create_window();
}

void GtkShell::create_window() {
    WebKitWebContext* context = webkit_web_context_new();
    if (automation_) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    // The schemes must be registered before the view loads `kStartUri`, which `create_window` does
    // at its end.
    register_schemes(context, schemes_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // The detailed signal name ties the handler to this one message handler; it is connected
    // before the handler is registered, so no message can arrive unconnected.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);

    // The preview player starts on a click, and the page calls play() from its own handlers.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "website-policies", policies, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    // The view holds its own references to the policies, content manager and context, so the local
    // ones are dropped here.
    g_object_unref(policies);
    g_object_unref(content);
    g_object_unref(context);  // the view keeps it
    if (automation_)
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // Drop reports go through `emit`, so they share one ordered queue with every other event.
    drops_ = std::make_unique<DropReporter>(GTK_WIDGET(view_),
                                            [this](std::string payload) { emit(kDropEvent, std::move(payload)); });

    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_widget_set_name(GTK_WIDGET(window_), "main");
    gtk_window_set_title(window_, opt_.title.c_str());
    gtk_window_set_default_size(window_, opt_.width, opt_.height);
    GdkGeometry hints{};
    hints.min_width = opt_.min_width;
    hints.min_height = opt_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    paint_background();
    // Clearing both pointers on destroy lets `show_main`, `deliver_events`, `on_quit_signal` and
    // `on_create_web_view` see that the window is gone.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->window_ = nullptr;
                         shell->view_ = nullptr;
                     }),
                     this);

    // `on_setup` runs after the view and window exist but before the start page is requested and
    // the window is shown.
    if (opt_.on_setup) opt_.on_setup(*this);
    webkit_web_view_load_uri(view_, kStartUri);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

void GtkShell::paint_background() {
    GdkRGBA colour;
    // An empty or unparsable colour leaves both the view and the window with their defaults;
    // otherwise the same text colours the view and, as a CSS rule at application priority, the
    // window.
    if (opt_.background.empty() || !gdk_rgba_parse(&colour, opt_.background.c_str())) return;
    webkit_web_view_set_background_color(view_, &colour);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + opt_.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self) {
    // The call is created before any check, so every path, including a non-string message, answers
    // the page. Returning TRUE tells WebKit the reply is taken care of.
    auto call = std::make_shared<PendingCall>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        call->answer(false, "malformed bridge message");
        return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    // A null conversion becomes empty text, which the JSON parse then refuses as malformed.
    std::string message = text ? text : "";
    g_free(text);
    static_cast<GtkShell*>(self)->handle_call(message, std::move(call));
    return TRUE;
}

void GtkShell::handle_call(const std::string& message, std::shared_ptr<PendingCall> call) {
    auto parsed = json::parse<json::Sorted>(message);
    // Repeated member names are refused: {"op":"invoke","op":"openUrl"} is answered as malformed
    // instead of taking the last value.
    if (!parsed || !parsed->repeats.empty()) return call->answer(false, "malformed bridge message");
    const json::Sorted& m = parsed->value;
    // An absent or non-string member counts as missing, so {"op":1} is malformed.
    auto text_of = [&m](const char* key) -> std::optional<std::string> {
        auto it = m.find(key);
        if (it == m.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // The object check comes first, so a message that is an array or a number is answered as
    // malformed.
    auto op = m.is_object() ? text_of("op") : std::nullopt;
    if (!op) return call->answer(false, "malformed bridge message");

    if (*op == "invoke") {
        auto command = text_of("command");
        auto args = text_of("args");
        if (!command || !args) return call->answer(false, "malformed bridge message");
        // With no invoke handler, every command is reported as not found.
        if (!opt_.on_invoke) return call->answer(false, "command " + *command + " not found");
        // The call moves into the reply callback, and the handler answers through it, now or
        // later.
        opt_.on_invoke(*command, *args, reply_for(std::move(call)));
    } else if (*op == "openDialog" || *op == "saveDialog") {
        auto options = m.find("options");
        // Missing options become "{}"; present ones are passed on as compact JSON text whatever
        // their type.
        std::string options_text = options == m.end() ? "{}" : json::compact(*options);
        // The callback holds a copy of the shared call, so the call stays alive until the dialog
        // finishes.
        auto done = [call](bool ok, std::string text) { call->answer(ok, std::move(text)); };
        if (*op == "openDialog")
            run_open_dialog(window_, options_text, done);
        else
            run_save_dialog(window_, options_text, done);
    } else if (*op == "openUrl") {
        auto url = text_of("url");
        if (!url) return call->answer(false, "malformed bridge message");
        if (!url_allowed(opt_.url_patterns, *url)) return call->answer(false, "URL not allowed: " + *url);
        auto opened = open_with_default_handler(*url);
        // A failure answers with the whole error chain joined by ": ".
        call->answer(opened.ok(), opened ? "" : opened.error().to_string());
    } else if (*op == "writeClipboard") {
        auto text = text_of("text");
        if (!text) return call->answer(false, "malformed bridge message");
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text->c_str(), static_cast<gint>(text->size()));
        // Storing hands the text to the clipboard manager, so it stays available after the program
        // exits.
        gtk_clipboard_store(clipboard);
        call->answer(true, "");
    } else {
        call->answer(false, "unknown bridge operation: " + *op);
    }
}

void GtkShell::deliver_events() {
    // The queue is swapped out under the lock and delivered without it, so threads that emit
    // meanwhile are never blocked by the JavaScript calls.
    std::deque<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(events_mu_);
        batch.swap(events_);
    }
    // Once the view is gone, the taken batch is simply dropped.
    if (!view_) return;
    for (auto& [name, payload] : batch) {
        // Arguments travel as a GVariant: no script text is built from the payload.
        std::string valid_name = lossy_utf8(name), valid_payload = lossy_utf8(payload);
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(valid_name.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(valid_payload.c_str()));
        // The vardict becomes the function's arguments `name` and `payload`; no callback is given,
        // so the result and any script error are ignored.
        webkit_web_view_call_async_javascript_function(view_, kDeliverEventCall, -1, g_variant_builder_end(&args),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    // New-window requests, from target links or window.open, are dropped outright.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decisions, such as responses, are left to WebKit's default by returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The page never leaves the app's own scheme: not by a link, a script, nor a dropped file.
    if (uri && g_str_has_prefix(uri, "app://main/")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_get_prgname());
    unsigned major = 0, minor = 0, micro = 0;
    // "1.4.2" gives 1, 4, 2; a missing part stays 0, so "2.0" gives 2.0.0 and text that is not
    // numeric gives 0.0.0.
    std::sscanf(shell->opt_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

// The session reuses the one existing view instead of opening another; after the window is
// destroyed this returns null.
WebKitWebView* GtkShell::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkShell*>(self)->view_;
}

int GtkShell::run() {
    app_ = gtk_application_new(opt_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    const guint term = close_on_signal(SIGTERM, this);
    const guint intr = close_on_signal(SIGINT, this);
    // The program takes no options; the arguments of a start are not read.
    char* argv[] = {const_cast<char*>(g_get_prgname() ? g_get_prgname() : opt_.program_name.c_str()), nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    if (term) g_source_remove(term);
    if (intr) g_source_remove(intr);
    // A start that only activated an already running instance never sets `started_`, so `on_exit`
    // runs only in the instance that built the window.
    if (started_ && opt_.on_exit) opt_.on_exit();
    g_object_unref(app_);
    app_ = nullptr;
    return status;
}

}  // namespace

void prepare_media_environment(const std::filesystem::path& asset_root);

int run(Options options) {
    // Runs before the UI thread is recorded and before any GTK object exists.
    prepare_media_environment(options.asset_root);
    set_ui_thread();
    // Never destroyed: back-end threads may still emit while the process ends.
    auto* shell = new GtkShell(std::move(options));
    return shell->run();
}

}  // namespace tavelin::shell
