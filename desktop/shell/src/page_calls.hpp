// Answers to the page's calls, and the one way other threads reach the UI thread.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tavelin/shell/shell.hpp"

namespace tavelin::shell {

// Marks the calling thread as the UI thread (the one running the GTK main loop).
void set_ui_thread();
// Runs `fn` on the UI thread: at once when called there, else queued on its main loop.
void on_ui_thread(std::function<void()> fn);

// One page call waiting for its answer. Answered at most once; if every Reply copy is dropped
// unanswered the page still gets an error instead of a promise that never settles.
class PendingCall {
public:
    PendingCall(WebKitScriptMessageReply* reply, JSCContext* context);
    ~PendingCall();
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    // Any thread. The page gets {"ok", "text"}, so a rejection carries the text itself.
    void answer(bool ok, std::string text);

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

Reply reply_for(std::shared_ptr<PendingCall> call);

}  // namespace tavelin::shell
