// The one writer of presence reports. Requests hand their report over and
// wait without holding a worker; the writer takes what has gathered (for a
// moment after the first report, up to a few hundred reports), resolves the
// students' classes in one read, writes the batch in one transaction and
// answers each report only once its batch has committed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/presence.hpp"

namespace tavrin::agent {

class PresenceWriter {
  public:
    using Done = std::function<void(PresenceOutcome)>;
    struct Options {
        // How long a batch stays open after its first report arrived.
        std::chrono::microseconds window{2000};
        std::size_t max_batch = 256;
    };

    PresenceWriter(db::Database& db, PolicyCache& cache, Options o);
    PresenceWriter(db::Database& db, PolicyCache& cache) : PresenceWriter(db, cache, Options{}) {}
    // Writes and answers what was handed over, then stops.
    ~PresenceWriter();
    PresenceWriter(const PresenceWriter&) = delete;
    PresenceWriter& operator=(const PresenceWriter&) = delete;

    // `done` runs on the writer's thread, once.
    void submit(PresenceReport report, Time now, Done done);

  private:
    struct Pending {
        PresenceReport report;
        Time now;
        Done done;
        std::chrono::steady_clock::time_point arrived;
    };
    void run();
    void write(std::vector<Pending>& batch);

    db::Database& db_;
    PolicyCache& cache_;
    Options opts_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Pending> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavrin::agent
