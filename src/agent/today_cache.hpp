// Today's records of the students whose agents poll, kept in memory beside
// their snapshots (AGENT_CACHE_SECONDS) so that a status poll need not read
// the database. A kept entry stays exact without reads: the presence writer
// hands over each record it committed (written), and the attendance writes
// forget their class. What changes here is announced through the hook, so
// other instances drop their copies (drop_*). An entry is read again after
// the configured seconds at the latest, so changes made by hand show then.
//
// A fill that overlapped a write to the same student is not kept: it may
// have read the record from before the commit. Fills insert their entry
// before reading, and every write counts on the entry, so the count read
// before the fill must still be current when the result is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/today.hpp"
#include "models/attendance.hpp"

namespace tavrin::agent {

class TodayCache {
  public:
    // Either students whose presence was written, or one class whose
    // attendance was.
    struct Change {
        std::vector<std::int64_t> students;
        std::int64_t class_rk_id = 0;
    };
    using Announce = std::function<void(const Change&)>;

    // Zero turns the cache off: every call reads the database.
    explicit TodayCache(std::chrono::seconds ttl) : ttl_(ttl) {}
    TodayCache(const TodayCache&) = delete;
    TodayCache& operator=(const TodayCache&) = delete;

    bool enabled() const { return ttl_.count() > 0; }
    // Called with what this instance changed, outside the cache's lock.
    void set_announce(Announce a);

    Result<TodayRecords> get(db::Database& db, std::int64_t student_rk_id, std::int64_t class_rk_id,
                             const std::string& date);
    // The same for several students of one date: what is kept, and the
    // rest read together (kMaxTodayKeys at a time) under the same rules. A
    // key whose read failed has no entry.
    std::map<TodayKey, TodayRecords> get_many(db::Database& db, const std::vector<TodayKey>& keys,
                                              const std::string& date);
    // The kept records while they answer as fresh, without reading.
    std::optional<TodayRecords> peek(std::int64_t student_rk_id, std::int64_t class_rk_id,
                                     const std::string& date);
    // Presence records as they stood right after their commit, in commit
    // order.
    void written(const std::vector<models::StudentSession>& records);
    // After attendance of the class was computed or corrected.
    void forget_class(std::int64_t class_rk_id);

    // What another instance announced, and policy changes: dropped here
    // without announcing.
    void drop_students(const std::vector<std::int64_t>& students);
    void drop_class(std::int64_t class_rk_id);
    void drop_all();

  private:
    struct Entry {
        std::int64_t class_rk_id = 0;
        std::string date;
        bool kept = false;
        TodayRecords records;
        std::chrono::steady_clock::time_point expires;
        std::uint64_t generation = 0;
        std::uint64_t writes = 0;
    };
    // Whether `e` answers for the class and date as fresh; under the lock.
    bool fresh(const Entry& e, std::int64_t class_rk_id, const std::string& date,
               std::chrono::steady_clock::time_point steady) const;
    // Not kept any more, and a fill in flight is not kept either.
    static void forget(Entry& e) {
        e.kept = false;
        ++e.writes;
    }
    void drop_class_locked(std::int64_t class_rk_id);

    std::chrono::seconds ttl_;
    std::mutex mu_;
    std::uint64_t generation_ = 0;
    std::unordered_map<std::int64_t, Entry> entries_;
    Announce announce_;
};

}  // namespace tavrin::agent
