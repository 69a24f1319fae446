/*
 * Runs each spawned function on a thread of its own, with a shared finished flag that later spawns
 * use to join and drop the threads that have ended. wait_idle takes the whole list under the lock
 * and joins it outside the lock, and repeats until no new task has appeared. The destructor raises
 * the stop flag before waiting, so tasks that watch it can end early.
 */
#include "commands/task_runtime.hpp"

#include <system_error>

namespace tavelin::desktop {

TaskRuntime::TaskRuntime() : stop_(std::make_shared<std::atomic<bool>>(false)) {}

TaskRuntime::~TaskRuntime() {
    stop_->store(true);
    wait_idle();
}

Result<void> TaskRuntime::spawn(std::function<void()> task) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    // Joining here keeps the list from growing with ended tasks. The join waits only for the
    // thread to return after its final store.
    reap_finished();
    try {
        tasks_.push_back(Task{std::thread([task = std::move(task), finished] {
                                  task();
                                  finished->store(true);
                              }),
                              finished});
    } catch (const std::system_error& e) {
        // std::thread's constructor throws system_error when no thread can be started.
        return Error(std::string("could not start a background task: ") + e.what());
    }
    return ok();
}

void TaskRuntime::wait_idle() {
    for (;;) {
        std::list<Task> running;
        {
            std::lock_guard lock(mutex_);
            // Joining outside the lock lets running tasks call spawn without a deadlock. Tasks
            // added meanwhile are picked up on the next pass.
            running.swap(tasks_);
        }
        if (running.empty()) return;
        for (auto& t : running) t.thread.join();
    }
}

void TaskRuntime::reap_finished() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace tavelin::desktop
