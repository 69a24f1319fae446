// tavelin-desktop-app: wires the window shell to the desktop back end.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app_context.hpp"
#include "shell_host_adapter.hpp"
#include "tavelin/desktop/backend.hpp"

namespace {

using tavelin::desktop::Backend;

constexpr size_t kContextStack = 8u << 20;

struct ContextBuild {
    std::optional<tavelin::Result<tavelin::shell::Options>> result;
};

void* build_context(void* data) {
    static_cast<ContextBuild*>(data)->result.emplace(tavelin::desktop::build_app_context());
    return nullptr;
}

// The context is built on a thread of its own with a large stack, as the page table can be big.
tavelin::shell::Options app_context_or_exit() {
    ContextBuild build;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
        pthread_create(&thread, &attr, build_context, &build) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!build.result || !*build.result) {
        std::fprintf(stderr, "error while creating the generated application context: %s\n",
                     build.result ? build.result->error().to_string().c_str() : "no result");
        std::exit(101);
    }
    return std::move(build.result->value());
}

struct App {
    std::unique_ptr<tavelin::desktop::ShellHostAdapter> host;
    std::unique_ptr<Backend> backend;
};

}  // namespace

int main() {
    // A write to an ffmpeg child that has died must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    tavelin::shell::Options options = app_context_or_exit();
    if (auto display = tavelin::shell::open_display(options); !display) {
        std::fprintf(stderr, "%s: fatal error: the application failed to run: %s\n", options.program_name.c_str(),
                     display.error().to_string().c_str());
        return 101;
    }
    // Never destroyed: the back end's detached threads may use it until the process is gone.
    auto* app = new App;

    options.on_setup = [app](tavelin::shell::Shell& shell) {
        app->host = std::make_unique<tavelin::desktop::ShellHostAdapter>(shell);
        app->backend = Backend::setup(*app->host);
    };
    options.on_invoke = [app](std::string_view command, std::string_view args, tavelin::shell::Reply reply) {
        if (!app->backend) return reply(false, "the application is still starting");
        app->backend->dispatch_command(command, args, [reply = std::move(reply)](tavelin::desktop::CommandReply r) {
            reply(r.ok, std::move(r.text));
        });
    };
    options.on_second_instance = [](tavelin::shell::Shell& shell) { shell.show_main(); };
    options.on_exit = [app] {
        if (app->backend) app->backend->on_exit();
    };
    const int status = tavelin::shell::run(std::move(options));
    // The worker may still be inside a repair (on_exit has ended its children and removed its
    // files): end here, before static destructors tear the engine's runtime down under it.
    std::fflush(nullptr);
    std::_Exit(status);
}
