#include "sync/job.hpp"

#include <ctime>

namespace tavrin::sync {

std::int64_t unix_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

RunThread::~RunThread() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    wait();
}

void RunThread::launch(std::function<void()> body) {
    std::lock_guard lk(thread_mu_);
    if (thread_.joinable()) thread_.join();  // the previous run has ended
    thread_ = std::thread(std::move(body));
}

void RunThread::wait() {
    std::lock_guard lk(thread_mu_);
    if (thread_.joinable()) thread_.join();
}

void RunThread::pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

}  // namespace tavrin::sync
