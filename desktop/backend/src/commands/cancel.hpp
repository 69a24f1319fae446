// Cancel flags: a shared atomic boolean that only commands set, and the slot a command family keeps
// its latest flag in.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "locked.hpp"

namespace tavelin::desktop {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

class CancelSlot {
public:
    // Sets the held flag, if any; it stays in the slot.
    void cancel() {
        slot_.with([](std::optional<CancelFlag>& f) {
            if (f && *f) (*f)->store(true);
        });
    }
    // Puts `flag` in place of the held one, which is released without being set.
    void replace(CancelFlag flag) { slot_.set(std::move(flag)); }
    // Stores `flag` only when the slot is empty; false when occupied.
    bool fill_if_empty(CancelFlag flag) {
        return slot_.with([&](std::optional<CancelFlag>& f) {
            if (f) return false;
            f = std::move(flag);
            return true;
        });
    }
    void clear() { slot_.set(std::nullopt); }
    std::optional<CancelFlag> current() const { return slot_.get(); }

private:
    Locked<std::optional<CancelFlag>> slot_;
};

}  // namespace tavelin::desktop
