/*
 * Answers status polls from memory and falls back to read_today for what is not kept. The map has
 * one entry per student, holding one class and date at a time, so asking for another class takes
 * the entry over. A lookup claims its entries under the mutex, reads the database with the mutex
 * released, then locks again to store what is still current. Two counters decide that: the write
 * count on the entry and the generation shared by the whole cache. Changes made here are announced
 * after the lock is released, while the drop calls stay silent.
 */
#include "agent/today_cache.hpp"

#include <algorithm>
#include <utility>

#include "attendance/rules.hpp"

namespace tavrin::agent {

namespace {

// Beyond this many students the map is emptied rather than swept.
constexpr std::size_t kMaxEntries = 200000;

}  // namespace

bool TodayCache::fresh(const Entry& e, std::int64_t class_rk_id, const std::string& date,
                       std::chrono::steady_clock::time_point steady) const {
    // The generation test lets drop_all outdate every entry by raising one number, without walking
    // the map.
    return e.kept && e.class_rk_id == class_rk_id && e.date == date &&
           e.generation == generation_ && steady < e.expires;
}

void TodayCache::set_announce(Announce a) {
    std::lock_guard lock(mu_);
    announce_ = std::move(a);
}

Result<TodayRecords> TodayCache::get(db::Database& db, std::int64_t student_rk_id,
                                     std::int64_t class_rk_id, const std::string& date) {
    const TodayKey key{student_rk_id, class_rk_id};
    auto got = get_many(db, {key}, date);
    // read_today gives an entry for each key asked, so a student with no records yet is found here
    // with empty maps. A missing key means that the read failed.
    if (auto it = got.find(key); it != got.end()) return std::move(it->second);
    return make_error("today's records could not be read");
}

std::map<TodayKey, TodayRecords> TodayCache::get_many(db::Database& db,
                                                      const std::vector<TodayKey>& keys,
                                                      const std::string& date) {
    // A key given twice would otherwise be filled twice and take two places in a batch.
    std::vector<TodayKey> unique;
    for (const auto& key : keys)
        if (std::find(unique.begin(), unique.end(), key) == unique.end()) unique.push_back(key);
    std::map<TodayKey, TodayRecords> out;
    // What each fill found on its entry before reading.
    struct Fill {
        TodayKey key;
        std::uint64_t writes = 0;
    };
    std::vector<Fill> fills;
    // Taken once, before any read, and used for both the freshness test and the new expiry. Time
    // spent reading therefore counts against the lifetime of the entry.
    const auto steady = std::chrono::steady_clock::now();
    std::uint64_t generation = 0;
    if (enabled()) {
        std::lock_guard lock(mu_);
        for (const auto& key : unique) {
            // Only a student without an entry can trigger the clearing; a known one reuses its
            // place. Records already copied to the result are not affected.
            if (entries_.size() >= kMaxEntries && !entries_.contains(key.student_rk_id)) {
                entries_.clear();
                // Fills in flight lost their entries, and with them their count.
                ++generation_;
            }
            Entry& e = entries_[key.student_rk_id];
            if (fresh(e, key.class_rk_id, date, steady)) {
                out[key] = e.records;
                continue;
            }
            // The entry is taken over for this class or date, but its write count goes on:
            // resetting it could make a fill in flight match again by accident. When one call
            // names a student in two classes, both are answered, but only the class named last can
            // be kept.
            if (e.class_rk_id != key.class_rk_id || e.date != date) {
                e.kept = false;
                e.class_rk_id = key.class_rk_id;
                e.date = date;
            }
            fills.push_back({key, e.writes});
        }
        // Read under the same lock as the write counts, and after a possible clearing above, so it
        // matches the entries just claimed.
        generation = generation_;
    } else {
        for (const auto& key : unique) fills.push_back({key, 0});
    }

    // 300 fills are read as 128, 128 and 44 keys. The mutex is not held during a read, so other
    // polls and writes go on, and a failed batch leaves the others intact.
    for (std::size_t from = 0; from < fills.size(); from += kMaxTodayKeys) {
        const std::size_t to = std::min(fills.size(), from + kMaxTodayKeys);
        std::vector<TodayKey> part;
        for (std::size_t i = from; i < to; ++i) part.push_back(fills[i].key);
        auto read = read_today(db, part, date);
        if (!read) continue;  // no entry: the caller's failed read
        if (enabled()) {
            std::lock_guard lock(mu_);
            // A raised generation ends the storing for this batch only; the caller still gets what
            // was read.
            for (std::size_t i = from; i < to && generation == generation_; ++i) {
                const Fill& f = fills[i];
                auto it = entries_.find(f.key.student_rk_id);
                auto r = read->find(f.key);
                if (it == entries_.end() || r == read->end()) continue;
                Entry& e = it->second;
                // Kept only when no write came to the student since the
                // count was taken: the read may be from before it.
                if (e.writes == f.writes && e.class_rk_id == f.key.class_rk_id && e.date == date) {
                    e.kept = true;
                    e.records = r->second;
                    e.expires = steady + ttl_;
                    e.generation = generation;
                }
            }
        }
        // merge moves the nodes out of the batch, so it has to follow the copying into the
        // entries.
        out.merge(*read);
    }
    return out;
}

std::optional<TodayRecords> TodayCache::peek(std::int64_t student_rk_id, std::int64_t class_rk_id,
                                             const std::string& date) {
    // Unlike get_many this inserts no entry, so a miss leaves nothing behind for a later write to
    // count on.
    if (!enabled()) return std::nullopt;
    const auto steady = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(student_rk_id);
    if (it == entries_.end()) return std::nullopt;
    if (fresh(it->second, class_rk_id, date, steady)) return it->second.records;
    return std::nullopt;
}

void TodayCache::written(const std::vector<models::StudentSession>& records) {
    if (!enabled() || records.empty()) return;
    std::vector<std::int64_t> students;
    Announce announce;
    {
        std::lock_guard lock(mu_);
        for (auto& r : records) {
            // Collected even when no entry exists here, since another instance may hold one.
            students.push_back(r.student_rk_id);
            // Without an entry no fill is in flight: fills insert theirs first.
            auto it = entries_.find(r.student_rk_id);
            if (it == entries_.end()) continue;
            Entry& e = it->second;
            // Counted before the checks below, so a write for another class also voids a fill in
            // flight for this student.
            ++e.writes;
            if (!e.kept || e.class_rk_id != r.class_rk_id) continue;
            // The record's date as the agent sent it may compare equal in the
            // database without being the same bytes: read it again then.
            if (e.date != r.session_date) {
                e.kept = false;
                continue;
            }
            // Periods 0 and 1 both show as 1. With a kept record of stored period 0, a write for
            // period 1 ends in the last branch and the entry is read again.
            const std::int64_t shown = attendance::shown_period(r.period);
            auto p = e.records.presence.find(shown);
            if (p == e.records.presence.end()) {
                e.records.presence[shown] = {r.online_seconds, r.offline_seconds, r.period};
            } else if (p->second.stored_period == r.period) {
                // The record carries totals as committed, so they replace the old ones and are not
                // added. The expiry is left alone: writes do not postpone the next read.
                p->second.online_seconds = r.online_seconds;
                p->second.offline_seconds = r.offline_seconds;
            } else {
                // Two stored periods show as this one; the database knows
                // which record is the later.
                e.kept = false;
            }
        }
        // Copied under the lock and called after it, because a hook that came back into the cache
        // would deadlock on this mutex.
        announce = announce_;
    }
    // unique removes only neighbouring duplicates, hence the sort.
    std::sort(students.begin(), students.end());
    students.erase(std::unique(students.begin(), students.end()), students.end());
    if (announce) announce({std::move(students), 0});
}

// Does the same as drop_class and then announces it. Incoming announcements belong to drop_class,
// or instances would keep passing one change around.
void TodayCache::forget_class(std::int64_t class_rk_id) {
    if (!enabled()) return;
    Announce announce;
    {
        std::lock_guard lock(mu_);
        drop_class_locked(class_rk_id);
        announce = announce_;
    }
    if (announce) announce({{}, class_rk_id});
}

void TodayCache::drop_students(const std::vector<std::int64_t>& students) {
    if (!enabled()) return;
    std::lock_guard lock(mu_);
    for (auto s : students) {
        if (auto it = entries_.find(s); it != entries_.end()) forget(it->second);
    }
}

void TodayCache::drop_class(std::int64_t class_rk_id) {
    if (!enabled()) return;
    std::lock_guard lock(mu_);
    drop_class_locked(class_rk_id);
}

// The caller holds the mutex. Entries that are claimed but not yet filled match too, so a fill in
// flight for the class is voided; the cost is a walk over the whole map.
void TodayCache::drop_class_locked(std::int64_t class_rk_id) {
    for (auto& [student, e] : entries_)
        if (e.class_rk_id == class_rk_id) forget(e);
}

void TodayCache::drop_all() {
    if (!enabled()) return;
    std::lock_guard lock(mu_);
    // The records stay in memory until their entry is filled again or the map is cleared; they
    // just no longer count as fresh.
    ++generation_;
}

}  // namespace tavrin::agent
