// A value behind its own mutex, reached only by copy or whole replacement, so that no lock is ever
// held across other work.
#pragma once

#include <mutex>
#include <utility>

namespace tavelin::desktop {

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs `fn` on the value under the lock; keep it to a copy or a single change.
    template <class Fn>
    auto with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return fn(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace tavelin::desktop
