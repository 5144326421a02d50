// An optional in-memory copy of the students' snapshots for the agent paths
// (AGENT_CACHE_SECONDS, off by default). Every write path of this server that
// changes memberships, timetables, class lists or exam rooms calls
// invalidate() after its transaction commits. A refill that overlapped such
// a write is not kept: the generation read before the database read must
// still be current when the result is stored, so a read from before a
// commit never fills the cache. Changes made outside the server (by hand,
// or by another instance) show after at most the configured seconds.
//
// A snapshot built from a failed read is never kept: it could say "no
// class, no exam" for the whole lifetime. When a refill fails, the last good
// snapshot of the student, up to kStaleLimit old, answers instead (stale if
// error), even when a write has since made it out of date: during an exam a
// database hiccup must not switch the blocker off. With the cache off every
// call reads, and a failed read counts as nothing found.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/snapshot.hpp"
#include "agent/today_cache.hpp"

namespace tavrin::agent {

class PolicyCache {
  public:
    static constexpr std::chrono::minutes kStaleLimit{10};

    // Reads the snapshots of several students (at most kMaxSnapshots), one
    // entry per student asked for.
    using Loader = std::function<std::unordered_map<std::int64_t, StudentSnapshot>(
        db::Database&, const std::vector<std::int64_t>&, Time)>;
    using Snapshots = std::unordered_map<std::int64_t, std::shared_ptr<const StudentSnapshot>>;
    // Zero turns the cache off: every call reads the database.
    explicit PolicyCache(std::chrono::seconds ttl, Loader load = load_snapshots)
        : ttl_(ttl), load_(std::move(load)), today_(ttl) {}
    PolicyCache(const PolicyCache&) = delete;
    PolicyCache& operator=(const PolicyCache&) = delete;

    bool enabled() const { return ttl_.count() > 0; }
    std::shared_ptr<const StudentSnapshot> get(db::Database& db, std::int64_t student_rk_id,
                                               Time now);
    // The same for several students, one entry each: those not kept are
    // read together (kMaxSnapshots at a time), not one by one.
    Snapshots get_many(db::Database& db, const std::vector<std::int64_t>& students, Time now);
    // The kept snapshot while it answers as fresh, without reading; null
    // otherwise (and always with the cache off).
    std::shared_ptr<const StudentSnapshot> peek(std::int64_t student_rk_id, Time now);
    // Only the memberships and slots: one read when the cache is off.
    attendance::StudentTimetable timetable(db::Database& db, std::int64_t student_rk_id, Time now);
    // Drops the snapshots and today's records alike.
    void invalidate();
    // Today's records, kept for the same seconds.
    TodayCache& today() { return today_; }

  private:
    // The last good snapshot of a student. It answers as fresh while it has
    // not expired and no write came after it (same generation); after that
    // only when a refill fails.
    struct Entry {
        std::shared_ptr<const StudentSnapshot> snapshot;
        std::chrono::steady_clock::time_point expires;
        Time filled_at;
        std::uint64_t generation = 0;
    };

    // Whether `e` answers as fresh; under the lock. Exam rooms were kept
    // from the fill instant on; an instant before it (a clock step back)
    // could need a room that has ended since.
    bool fresh(const Entry& e, std::chrono::steady_clock::time_point steady, Time now) const {
        return e.generation == generation_.load() && steady < e.expires && now >= e.filled_at;
    }

    std::chrono::seconds ttl_;
    Loader load_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex mu_;
    std::unordered_map<std::int64_t, Entry> entries_;
    TodayCache today_;
};

// AGENT_CACHE_SECONDS: 0 (off) when unset, empty or not a whole number of
// seconds between 0 and 86400.
std::chrono::seconds parse_cache_seconds(std::string_view text);
std::chrono::seconds agent_cache_seconds();

}  // namespace tavrin::agent
