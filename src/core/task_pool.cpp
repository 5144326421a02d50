/*
 * Runs posted tasks on threads started by the constructor. post and the workers share the queue
 * and the stop flag under one mutex, and the destructor sets the flag, wakes the workers and joins
 * them.
 */
#include "core/task_pool.hpp"

#include "core/log.hpp"

namespace tavrin {

TaskPool::TaskPool(std::string name, std::size_t threads, std::size_t max_queued)
    : name_(std::move(name)), max_queued_(max_queued) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

bool TaskPool::post(std::function<void()> task) {
    {
        std::lock_guard lk(mu_);
        // Tasks already running have left the queue and do not count.
        if (queue_.size() >= max_queued_) return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
}

std::size_t TaskPool::queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

void TaskPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            // The wait ends with an empty queue only when stopping, so queued tasks are drained
            // before a worker leaves.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // An exception leaving a thread's function would end the process.
        try {
            task();
        } catch (const std::exception& e) {
            log::error("{}: task failed: {}", name_, e.what());
        } catch (...) {
            log::error("{}: task failed", name_);
        }
    }
}

}  // namespace tavrin
