// Status polls that must read the database are read together. Requests hand
// their poll over and wait without holding a worker; each reader thread
// takes every poll that has gathered while the others were reading (up to a
// batch) and answers them all from one read of each kind. No poll waits for
// company: an idle reader takes a lone poll at once, so batches only form
// under load, where they cut the database's work per poll. With the cache
// on, the polls come here when their student's snapshot or records expired;
// what the cache keeps is used and the rest refilled under its rules.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/status.hpp"

namespace tavrin::agent {

class StatusReader {
  public:
    // An error only when the batch could not be read at all.
    using Done = std::function<void(Result<StudentStatus>)>;
    struct Options {
        std::size_t threads = 2;
        std::size_t max_batch = kMaxSnapshots;
    };

    StatusReader(db::Database& db, PolicyCache& cache, Options o);
    StatusReader(db::Database& db, PolicyCache& cache) : StatusReader(db, cache, Options{}) {}
    // Answers what was handed over, then stops.
    ~StatusReader();
    StatusReader(const StatusReader&) = delete;
    StatusReader& operator=(const StatusReader&) = delete;

    // `done` runs on a reader thread, once.
    void submit(StatusPoll poll, Done done);
    // How many batches were read so far.
    std::uint64_t batches() const { return batches_.load(std::memory_order_relaxed); }

  private:
    struct Pending {
        StatusPoll poll;
        Done done;
    };
    void run();
    void read(std::vector<Pending>& batch);

    db::Database& db_;
    PolicyCache& cache_;
    Options opts_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Pending> queue_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> batches_{0};
    std::vector<std::thread> threads_;
};

}  // namespace tavrin::agent
