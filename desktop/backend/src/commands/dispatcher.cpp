/*
 * Implements the back end the shell talks to. A command name is looked up in the command table,
 * its JSON arguments are parsed, and the row's handler runs against the shared application state.
 * The responder then gets the handler's result or its error, unless the call was deferred. When
 * the back end owns a worker thread, destroying it cancels the three request flags, closes the
 * command channel and joins the thread. AppState::send posts a command to that channel and reports
 * an error once the channel no longer accepts it.
 */
#include "commands/dispatcher.hpp"

#include "commands/command.hpp"
#include "tavelin/engine.hpp"

namespace tavelin::desktop {
namespace {

class BackendImpl final : public Backend {
public:
    BackendImpl(ShellHost& host, std::shared_ptr<AppState> state, std::thread worker)
        : host_(host), state_(std::move(state)), worker_(std::move(worker)) {}

    ~BackendImpl() override {
        // An empty thread (the default of make_backend) means there is nothing to cancel, close or
        // join.
        if (!worker_.joinable()) return;
        state_->job_flag.cancel();
        state_->preview_flag.cancel();
        state_->batch_flag.cancel();
        state_->tx.close();
        worker_.join();
    }

    void dispatch_command(std::string_view name, std::string_view args_json, Responder respond) override {
        const CommandRow* row = nullptr;
        for (const auto& r : command_table()) {
            // The scan does not stop at a match, so with duplicate names the last row wins.
            if (r.name == name) row = &r;
        }
        if (!row) {
            respond(reply_error("command " + std::string(name) + " not found"));
            return;
        }
        // No arguments at all reads as an empty object.
        auto args =
            json::parse<Json>(args_json.find_first_not_of(" \t\r\n") == std::string_view::npos ? "{}" : args_json);
        if (!args) {
            respond(reply_error("invalid args for command `" + std::string(name) + "`: " + args.error().to_string()));
            return;
        }
        CommandCall call(name, host_, *args, respond);
        Result<Json> result = row->handler(*state_, call);
        // A deferred call answers later, so nothing is sent here and the handler's result is
        // dropped.
        if (call.deferred()) return;
        respond(result ? reply_ok(*result) : reply_error(result.error().to_string()));
    }

    void on_exit() override {
        state_->telemetry.close();
        end_runs_for_exit();
    }

private:
    ShellHost& host_;
    std::shared_ptr<AppState> state_;
    std::thread worker_;
};

}  // namespace

std::unique_ptr<Backend> make_backend(ShellHost& host, std::shared_ptr<AppState> state, std::thread worker) {
    return std::make_unique<BackendImpl>(host, std::move(state), std::move(worker));
}

Result<void> AppState::send(Cmd c) const {
    if (!tx.send(std::move(c))) return Error("worker is not running");
    return {};
}

}  // namespace tavelin::desktop
