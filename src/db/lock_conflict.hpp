// MariaDB's answers for work rolled back to break a lock cycle or a lock
// wait that ran out: nothing of the transaction (or statement) remains, so
// the same work may run again.
#pragma once

#include "core/result.hpp"

namespace tavrin::db {

inline constexpr unsigned kDeadlock = 1213;
inline constexpr unsigned kLockWaitTimeout = 1205;

inline bool is_lock_conflict(unsigned code) {
    return code == kDeadlock || code == kLockWaitTimeout;
}
inline bool is_lock_conflict(const Error& e) {
    return is_lock_conflict(e.code);
}

}  // namespace tavrin::db
