#include "host_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "tavelin/engine.hpp"

namespace tavelin::mcp {
namespace {

// Whoever takes it first decides how the process ends: the signal thread, or main returning.
// Never destroyed, so a thread waiting on it during the normal end finds it intact.
pthread_mutex_t g_end = PTHREAD_MUTEX_INITIALIZER;

// The signals the thread waits for; written once, before the thread starts.
sigset_t g_taken;

bool inherited_as_ignored(int sig) {
    struct sigaction now {};
    return ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// The host's stop signals, less those the starter left ignored (nohup, a shell's background job):
// a blocked signal is queued even when its action is "ignore", so waiting for one would end the
// server on a signal it was told to ignore.
sigset_t host_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        if (!inherited_as_ignored(sig)) sigaddset(&set, sig);
    }
    return set;
}

// A repair runs on the protocol thread and cannot be interrupted where it stands; what it holds
// outside the process (children, files) is ended from here, and the process with it.
void* wait_for_host_signal(void*) {
    int sig = 0;
    while (sigwait(&g_taken, &sig) != 0) {
    }
    pthread_mutex_lock(&g_end);
    end_runs_for_exit();
    // Ended by the signal the host sent, as an unhandled signal would have ended it.
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

void end_repairs_on_host_signals() {
    g_taken = host_signals();
    if (sigisemptyset(&g_taken)) return;
    if (pthread_sigmask(SIG_BLOCK, &g_taken, nullptr) != 0) return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, wait_for_host_signal, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &g_taken, nullptr);
        return;
    }
    pthread_detach(thread);
}

void end_without_host_signals() { pthread_mutex_lock(&g_end); }

}  // namespace tavelin::mcp
