#include "agent/presence_writer.hpp"

#include <algorithm>
#include <unordered_map>

#include "attendance/timetable.hpp"
#include "core/log.hpp"

namespace tavrin::agent {

PresenceWriter::PresenceWriter(db::Database& db, PolicyCache& cache, Options o)
    : db_(db), cache_(cache), opts_(o), thread_([this] { run(); }) {}

PresenceWriter::~PresenceWriter() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void PresenceWriter::submit(PresenceReport report, Time now, Done done) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(
            {std::move(report), now, std::move(done), std::chrono::steady_clock::now()});
    }
    cv_.notify_one();
}

void PresenceWriter::run() {
    std::vector<Pending> batch;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything answered
            // Reports that come within the window of the first share its
            // commit; one that already waited that long goes at once.
            const auto close = queue_.front().arrived + opts_.window;
            cv_.wait_until(lock, close,
                           [&] { return stopping_ || queue_.size() >= opts_.max_batch; });
            while (!queue_.empty() && batch.size() < opts_.max_batch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        write(batch);
        batch.clear();
    }
}

void PresenceWriter::write(std::vector<Pending>& batch) {
    std::vector<PresenceOutcome> outcomes(batch.size());
    try {
        // The students' classes: one read for the batch, or the cache. A
        // student whose classes could not be read fails: written under the
        // agent's class and period 1, the report could land on the wrong
        // record.
        std::unordered_map<std::int64_t, attendance::StudentTimetable> timetables;
        std::unordered_map<std::int64_t, std::string> unread;
        std::vector<std::int64_t> students;
        Time earliest = batch.front().now;
        for (auto& p : batch) {
            if (std::find(students.begin(), students.end(), p.report.student_rk_id) ==
                students.end())
                students.push_back(p.report.student_rk_id);
            earliest = std::min(earliest, p.now);
        }
        if (cache_.enabled()) {
            // Those not kept are read together: read one by one, the misses
            // of a batch (each kept snapshot goes stale once a cache period)
            // held this single writer for hundreds of milliseconds at a
            // large school.
            for (auto& [s, snap] : cache_.get_many(db_, students, earliest)) {
                if (snap->read_failed)
                    unread[s] = "Failed to read the student's classes";
                else
                    timetables[s] = snap->timetable;
            }
        } else {
            if (auto read = attendance::load_student_timetables(db_, students)) {
                timetables = std::move(*read);
            } else {
                for (auto s : students)
                    unread[s] = "Failed to read the student's classes: " + read.error().message;
            }
        }

        std::vector<BatchItem> items;
        std::vector<std::size_t> item_of;  // batch index of each item
        std::vector<const PresenceReport*> with_class;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& p = batch[i];
            if (auto u = unread.find(p.report.student_rk_id); u != unread.end()) {
                outcomes[i] = {PresenceFailure::lookup, u->second, 0, {}};
                continue;
            }
            auto key = presence_key(timetables[p.report.student_rk_id], p.report, p.now);
            if (key.klass == 0) {
                outcomes[i] = {PresenceFailure::no_class, {}, 0, {}};
                continue;
            }
            with_class.push_back(&p.report);
            items.push_back({std::move(key), &p.report, round_ms(p.now)});
            item_of.push_back(i);
        }
        write_avatars(db_, with_class);

        std::vector<BatchItem> shared;
        std::vector<std::size_t> shared_of;
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (batchable(*items[k].report)) {
                shared.push_back(items[k]);
                shared_of.push_back(item_of[k]);
            } else {
                // Written alone (write_batch of one item).
                outcomes[item_of[k]] = write_batch(db_, {items[k]}).front();
            }
        }
        auto written = write_batch(db_, shared);
        for (std::size_t k = 0; k < written.size(); ++k)
            outcomes[shared_of[k]] = std::move(written[k]);
    } catch (const std::exception& e) {
        log::error("presence batch: {}", e.what());
        for (auto& o : outcomes)
            if (o.failure == PresenceFailure::none && o.session.id == 0)
                o = {PresenceFailure::lookup, e.what(), 0, {}};
    }
    // Kept status polls see the records before their reports are answered.
    std::vector<models::StudentSession> committed;
    for (auto& o : outcomes)
        if (o.failure == PresenceFailure::none && o.session.class_rk_id != 0)
            committed.push_back(o.session);
    cache_.today().written(committed);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Gone as soon as it has run: what it holds of the connection is
        // let go before the agent's next request can arrive on it.
        auto done = std::move(batch[i].done);
        done(std::move(outcomes[i]));
    }
}

}  // namespace tavrin::agent
