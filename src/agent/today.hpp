// A student's presence and attendance of today in one class, per period as
// shown (a stored period below 1 counts as 1): what the status poll shows
// on each slot of the day.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace tavrin::agent {

struct Presence {
    std::int64_t online_seconds = 0, offline_seconds = 0;
    // The stored period of the record shown: two records (0 and 1) can
    // show as one period, and then the later one counts.
    std::int64_t stored_period = 0;
};
struct Attendance {
    std::int64_t status = 0;
    std::string label;
};
struct TodayRecords {
    std::map<std::int64_t, Presence> presence;
    std::map<std::int64_t, Attendance> attendance;
};

// A student in one class.
struct TodayKey {
    std::int64_t student_rk_id = 0, class_rk_id = 0;
    auto operator<=>(const TodayKey&) const = default;
};
// Today's records of several students (at most kMaxTodayKeys), each in one
// class, in one round trip: one entry per key asked for. Of two rows of the
// same kind and shown period the later (higher id) counts. A failed read is
// an error, not an empty day.
inline constexpr std::size_t kMaxTodayKeys = 128;
Result<std::map<TodayKey, TodayRecords>> read_today(db::Database& db,
                                                    const std::vector<TodayKey>& keys,
                                                    const std::string& date);

}  // namespace tavrin::agent
