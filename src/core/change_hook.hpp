// A write that may change what agents are told to enforce (exam rooms and
// their papers, timetables, allowed application lists, class lists) tells
// this hook itself once its change is stored, so no caller can forget the
// agents' cache and the wiring decides in one place who hears of it.
#pragma once

#include <cstdint>
#include <functional>

namespace tavrin {

using ChangeHook = std::function<void()>;

inline void announce(const ChangeHook& changed) {
    if (changed) changed();
}

// The same for a write to one class's attendance records (computed or
// corrected), which the agents' status poll shows.
using ClassChangeHook = std::function<void(std::int64_t class_rk_id)>;

inline void announce(const ClassChangeHook& changed, std::int64_t class_rk_id) {
    if (changed) changed(class_rk_id);
}

}  // namespace tavrin
