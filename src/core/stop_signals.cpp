#include "core/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/log.hpp"

namespace tavrin {

namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

const char* name_of(int sig) {
    return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "signal";
}

}  // namespace

StopSignals::StopSignals() {
    sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopSignals::watch(std::function<void(int)> first) {
    // Detached: it waits for signals until the process ends, and a signal
    // during the final teardown must still end the process at once.
    std::thread([first = std::move(first)] {
        sigset_t set = stop_set();
        bool stopping = false;
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (!stopping) {
                stopping = true;
                log::info(
                    "shutdown: {} received; stopping gracefully (send it again to stop at once)",
                    name_of(sig));
                first(sig);
                continue;
            }
            log::warn("shutdown: second {} received; exiting at once", name_of(sig));
            spdlog::default_logger()->flush();
            _exit(1);
        }
    }).detach();
}

}  // namespace tavrin
