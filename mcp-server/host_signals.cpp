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

sigset_t host_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// A repair runs on the protocol thread and cannot be interrupted where it stands; what it holds
// outside the process (children, files) is ended from here, and the process with it.
void* wait_for_host_signal(void*) {
    const sigset_t set = host_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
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
    const sigset_t set = host_signals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, wait_for_host_signal, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    pthread_detach(thread);
}

void end_without_host_signals() { pthread_mutex_lock(&g_end); }

}  // namespace tavelin::mcp
