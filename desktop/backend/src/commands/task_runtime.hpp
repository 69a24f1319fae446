// Background work that the UI thread must never wait for (the engine download, the update check): each
// task runs on a thread of its own and hands its result back through its own callback.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "tavelin/error.hpp"

namespace tavelin::desktop {

class TaskRuntime {
public:
    TaskRuntime();
    // Raises the stop flag and waits for every task.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Starts `task` on a new thread; an error when no thread can be started.
    Result<void> spawn(std::function<void()> task);

    // Set once the runtime shuts down; long transfers watch it so that shutting down never hangs.
    std::shared_ptr<const std::atomic<bool>> stop_flag() const { return stop_; }

    // Waits until every task started so far has finished.
    void wait_idle();

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void reap_finished();  // caller holds mutex_

    std::shared_ptr<std::atomic<bool>> stop_;
    std::mutex mutex_;
    std::list<Task> tasks_;
};

}  // namespace tavelin::desktop
