// SIGTERM and SIGINT taken by a thread of their own rather than a handler,
// so reacting to them may log, lock and allocate.
#pragma once

#include <functional>

namespace tavrin {

class StopSignals {
  public:
    // Blocks both signals in the calling thread and so in every thread it
    // starts afterwards: construct before any other thread exists.
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Starts the watching thread: the first signal calls `first` (it must
    // return promptly), any later one logs and ends the process at once
    // with status 1. The thread lives until the process ends.
    void watch(std::function<void(int signal)> first);
};

}  // namespace tavrin
