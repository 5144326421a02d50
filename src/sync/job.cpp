#include "sync/job.hpp"

#include <ctime>
#include <exception>

#include "core/log.hpp"

namespace tavrin::sync {

std::int64_t unix_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

RunThread::~RunThread() {
    stop();
}

void RunThread::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    wait();
}

void RunThread::launch(std::function<void()> body,
                       std::function<void(const std::string& what)> escaped) {
    std::lock_guard lk(thread_mu_);
    if (thread_.joinable()) thread_.join();  // the previous run has ended
    thread_ = std::thread([name = name_, body = std::move(body), escaped = std::move(escaped)] {
        std::string what;
        try {
            body();
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
        log::error("{}: run failed: {}", name, what);
        if (escaped) escaped(what);
    });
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
