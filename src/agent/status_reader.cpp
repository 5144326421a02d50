#include "agent/status_reader.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace tavrin::agent {

StatusReader::StatusReader(db::Database& db, PolicyCache& cache, Options o)
    : db_(db), cache_(cache), opts_(o) {
    opts_.threads = std::max<std::size_t>(1, opts_.threads);
    opts_.max_batch = std::clamp<std::size_t>(opts_.max_batch, 1, kMaxSnapshots);
    for (std::size_t i = 0; i < opts_.threads; ++i) threads_.emplace_back([this] { run(); });
}

StatusReader::~StatusReader() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void StatusReader::submit(StatusPoll poll, Done done) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back({poll, std::move(done)});
    }
    cv_.notify_one();
}

void StatusReader::run() {
    std::vector<Pending> batch;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything answered
            while (!queue_.empty() && batch.size() < opts_.max_batch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        read(batch);
        batch.clear();
    }
}

void StatusReader::read(std::vector<Pending>& batch) {
    batches_.fetch_add(1, std::memory_order_relaxed);
    std::vector<StatusPoll> polls;
    polls.reserve(batch.size());
    for (auto& p : batch) polls.push_back(p.poll);
    std::vector<StudentStatus> answers;
    std::string failure;
    try {
        answers = read_statuses(db_, cache_, polls);
    } catch (const std::exception& e) {
        // Out of memory, say: every poll of the batch is answered with it.
        log::error("status batch: {}", e.what());
        failure = e.what();
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Gone as soon as it has run: what it holds of the connection is
        // let go before the agent's next request can arrive on it.
        auto done = std::move(batch[i].done);
        if (i < answers.size())
            done(std::move(answers[i]));
        else
            done(make_error(failure));
    }
}

}  // namespace tavrin::agent
