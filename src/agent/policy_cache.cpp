/*
 * Keeps student snapshots in memory so that repeated requests need not read the database. get_many
 * takes fresh entries under the lock, loads the rest in parts without it, and stores what it read
 * only if invalidate has not raised the generation meanwhile. Older entries remain for a time as
 * fallbacks when a refill fails. With caching off, every request is loaded and nothing is kept.
 */
#include "agent/policy_cache.hpp"

#include <algorithm>

#include "core/settings.hpp"
#include "core/text.hpp"

namespace tavrin::agent {

namespace {

// Beyond this many students the map is emptied rather than swept: a refill
// costs two reads, and expired entries then cannot pile up.
constexpr std::size_t kMaxEntries = 200000;

}  // namespace

std::shared_ptr<const StudentSnapshot> PolicyCache::get(db::Database& db,
                                                        std::int64_t student_rk_id, Time now) {
    // at() finds the id because get_many returns a snapshot for every student asked for, even when
    // the read failed.
    return get_many(db, {student_rk_id}, now).at(student_rk_id);
}

PolicyCache::Snapshots PolicyCache::get_many(db::Database& db,
                                             const std::vector<std::int64_t>& students, Time now) {
    std::vector<std::int64_t> unique;
    for (auto s : students)
        if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
    Snapshots out;
    std::vector<std::int64_t> missing;
    Snapshots last_good;
    // Expiry runs on the steady clock, which a change of system time does not move. It is taken
    // before the load, so a slow read does not lengthen an entry's life.
    const auto steady = std::chrono::steady_clock::now();
    std::uint64_t generation = 0;
    if (enabled()) {
        std::lock_guard lock(mu_);
        // If this reads 7 and an invalidate makes it 8 during the load, the snapshot is returned
        // to this caller but not stored.
        generation = generation_.load();
        for (auto s : unique) {
            if (auto it = entries_.find(s); it != entries_.end()) {
                const Entry& e = it->second;
                if (fresh(e, steady, now)) {
                    out[s] = e.snapshot;
                    continue;
                }
                // The first test also guards against a system clock set back, which would make an
                // entry seem to come from the future.
                if (now >= e.filled_at && now - e.filled_at <= kStaleLimit)
                    last_good[s] = e.snapshot;
            }
            missing.push_back(s);
        }
    } else {
        missing = std::move(unique);
    }

    // With a limit of 100, 250 students would be loaded as 100, 100 and 50; min cuts the last part
    // short.
    for (std::size_t from = 0; from < missing.size(); from += kMaxSnapshots) {
        const std::vector<std::int64_t> part(
            missing.begin() + static_cast<std::ptrdiff_t>(from),
            missing.begin() +
                static_cast<std::ptrdiff_t>(std::min(missing.size(), from + kMaxSnapshots)));
        auto loaded = load_(db, part, now);
        Snapshots read;
        for (auto s : part) {
            auto it = loaded.find(s);
            StudentSnapshot snap;
            // A loader that skipped a student read nothing for it: never kept.
            if (it == loaded.end())
                snap.read_failed = true;
            else
                snap = std::move(it->second);
            read[s] = std::make_shared<const StudentSnapshot>(std::move(snap));
        }
        if (!enabled()) {
            out.merge(read);
            continue;
        }
        std::lock_guard lock(mu_);
        // Kept only when no write committed since the generation was read:
        // the read may be from before that write.
        const bool current = generation_.load() == generation;
        for (auto& [s, snap] : read) {
            // A failed read does not overwrite an entry. The last good snapshot is served if there
            // is one, otherwise the failed one, so the caller can see read_failed.
            if (snap->read_failed) {
                auto good = last_good.find(s);
                out[s] = good != last_good.end() ? good->second : snap;
                continue;
            }
            if (current) {
                if (entries_.size() >= kMaxEntries) entries_.clear();
                entries_[s] = {snap, steady + ttl_, now, generation};
            }
            out[s] = snap;
        }
    }
    return out;
}

// Does not load anything: null means that caching is off or no fresh entry exists.
std::shared_ptr<const StudentSnapshot> PolicyCache::peek(std::int64_t student_rk_id, Time now) {
    if (!enabled()) return nullptr;
    const auto steady = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(student_rk_id);
    if (it == entries_.end()) return nullptr;
    if (fresh(it->second, steady, now)) return it->second.snapshot;
    return nullptr;
}

attendance::StudentTimetable PolicyCache::timetable(db::Database& db, std::int64_t student_rk_id,
                                                    Time now) {
    if (!enabled()) return attendance::load_student_timetable(db, student_rk_id);
    return get(db, student_rk_id, now)->timetable;
}

// Call this after the write has committed. Called earlier, a load could still read the old rows
// under the new generation and store them.
void PolicyCache::invalidate() {
    if (!enabled()) return;
    today_.drop_all();
    const Time oldest = tavrin::now() - kStaleLimit;
    std::lock_guard lock(mu_);
    generation_.fetch_add(1);
    // Entries stay as fallbacks for failed refills until they are too old.
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.filled_at < oldest; });
}

// Text that is not a decimal number from 0 to 86400 (one day) gives 0.
std::chrono::seconds parse_cache_seconds(std::string_view text) {
    return std::chrono::seconds(decimal_in_range_or(text, 0, 0, 86400));
}

std::chrono::seconds agent_cache_seconds() {
    return parse_cache_seconds(settings::env("AGENT_CACHE_SECONDS"));
}

}  // namespace tavrin::agent
