#include "agent/policy_cache.hpp"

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
    if (!enabled()) return std::make_shared<const StudentSnapshot>(load_(db, student_rk_id, now));
    const auto steady = std::chrono::steady_clock::now();
    std::uint64_t generation;
    std::shared_ptr<const StudentSnapshot> last_good;
    {
        std::lock_guard lock(mu_);
        generation = generation_.load();
        if (auto it = entries_.find(student_rk_id); it != entries_.end()) {
            const Entry& e = it->second;
            if (fresh(e, steady, now)) return e.snapshot;
            if (now >= e.filled_at && now - e.filled_at <= kStaleLimit) last_good = e.snapshot;
        }
    }
    auto loaded = std::make_shared<const StudentSnapshot>(load_(db, student_rk_id, now));
    if (loaded->read_failed) return last_good ? last_good : loaded;
    {
        std::lock_guard lock(mu_);
        if (generation_.load() == generation) {
            if (entries_.size() >= kMaxEntries) entries_.clear();
            entries_[student_rk_id] = {loaded, steady + ttl_, now, generation};
        }
    }
    return loaded;
}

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

void PolicyCache::invalidate() {
    if (!enabled()) return;
    today_.drop_all();
    const Time oldest = tavrin::now() - kStaleLimit;
    std::lock_guard lock(mu_);
    generation_.fetch_add(1);
    // Entries stay as fallbacks for failed refills until they are too old.
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.filled_at < oldest; });
}

std::chrono::seconds parse_cache_seconds(std::string_view text) {
    return std::chrono::seconds(decimal_in_range_or(text, 0, 0, 86400));
}

std::chrono::seconds agent_cache_seconds() {
    return parse_cache_seconds(settings::env("AGENT_CACHE_SECONDS"));
}

}  // namespace tavrin::agent
