// A write that may change what agents are told to enforce (exam rooms and
// their papers, timetables, allowed application lists, class lists) tells
// this hook itself once its change is stored, so no caller can forget the
// agents' cache and the wiring decides in one place who hears of it.
#pragma once

#include <functional>

namespace tavrin {

using ChangeHook = std::function<void()>;

inline void announce(const ChangeHook& changed) {
    if (changed) changed();
}

}  // namespace tavrin
