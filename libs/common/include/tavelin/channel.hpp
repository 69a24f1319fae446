// An unbounded multi-producer, single-consumer channel between threads.
// Sending never blocks; it fails once the receiving end is gone or a sender closed the channel.
// Receiving reports the channel closed, once nothing is left queued, when every sending end is gone
// or a sender closed it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavelin {

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;  // by a sender, for every sender
    bool ended() const { return senders == 0 || closed; }
};

}  // namespace detail

template <class T>
class ChannelSender {
public:
    ChannelSender() = default;
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
    ChannelSender(const ChannelSender& o) : state_(o.state_) { attach(); }
    ChannelSender(ChannelSender&& o) noexcept : state_(std::move(o.state_)) {}
    ChannelSender& operator=(ChannelSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~ChannelSender() { detach(); }

    // false when the receiver is gone (or this sender is empty); the value is then dropped.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive || state_->closed) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    // Closes the channel for every sender at once, as if all were gone: later sends fail, and the
    // receiver gets what is already queued, then the end.
    void close() const {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->ready.notify_all();
    }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
public:
    ChannelReceiver() = default;
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { close(); }

    enum class Wait { Value, Timeout, Closed };

    // Blocks for the next value; none once the channel has ended and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->ended(); });
        return take(lock);
    }

    // Waits at most `timeout`; `out` receives the value when the answer is Wait::Value.
    template <class Rep, class Period>
    Wait recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
        std::unique_lock lock(state_->mutex);
        const bool woke =
            state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->ended(); });
        if (!woke) return Wait::Timeout;
        out = take(lock);
        return out ? Wait::Value : Wait::Closed;
    }

    // Drops the receiving end: later sends fail, queued values are released.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return std::nullopt;
        T v = std::move(state_->queue.front());
        state_->queue.pop_front();
        return v;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace tavelin
