/*
 * Carries answers to the page's calls back to it on the UI thread. set_ui_thread records that
 * thread and on_ui_thread runs work inline there or queues it on the main loop. A PendingCall
 * holds references to the reply and its JavaScript context; answer sends an {"ok","text"} string
 * once, and the destructor sends an error if no answer came, so sharing it through reply_for
 * answers the page when the last copy goes away.
 */
#include "page_calls.hpp"

#include <thread>

#include "tavelin/json.hpp"

namespace tavelin::shell {

namespace {

// Until set_ui_thread runs this names no thread, so every call to on_ui_thread is queued.
std::thread::id ui_thread_id;

std::string envelope(bool ok, const std::string& text) {
    json::Ordered reply;
    reply["ok"] = ok;
    reply["text"] = text;
    return json::compact(reply);
}

}  // namespace

void set_ui_thread() { ui_thread_id = std::this_thread::get_id(); }

// Other threads always queue: invoking on the default context from another thread could run `fn`
// right there while the loop is between iterations.
void on_ui_thread(std::function<void()> fn) {
    if (std::this_thread::get_id() == ui_thread_id) return fn();
    // On the heap because it must outlive this call; the destroy notify deletes it after the idle
    // callback has run once.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Takes its own references, which the lambda queued by answer releases.
PendingCall::PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PendingCall::~PendingCall() { answer(false, "the call was dropped without an answer"); }

void PendingCall::answer(bool ok, std::string text) {
    // exchange lets only the first caller through; the destructor's call after a real answer
    // returns here.
    if (answered_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    // The text is built on the calling thread; the references and the reply are used and released
    // only on the UI thread.
    on_ui_thread([reply, context, body = envelope(ok, text)] {
        JSCValue* value = jsc_value_new_string(context, body.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

// Every copy of the returned Reply shares the call, so its destructor, and the fallback error,
// runs when the last copy is gone.
Reply reply_for(std::shared_ptr<PendingCall> call) {
    return [call = std::move(call)](bool ok, std::string text) { call->answer(ok, std::move(text)); };
}

}  // namespace tavelin::shell
