// The one-shot, thread-safe cancel flag of a run. Operations take it as `const CancelEvent*`;
// a null pointer means the operation is never cancelled.
#pragma once

#include <atomic>

#include "core/errors.h"

namespace hakowake {

class CancelEvent {
public:
    void set() noexcept { flag_.store(true, std::memory_order_release); }
    bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

inline bool is_cancelled(const CancelEvent* cancel_event) noexcept {
    return cancel_event != nullptr && cancel_event->is_set();
}

inline void throw_if_cancelled(const CancelEvent* cancel_event) {
    if (is_cancelled(cancel_event)) throw ProcessCancelled();
}

}  // namespace hakowake
