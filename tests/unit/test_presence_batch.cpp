// Group commit of presence reports: what one transaction writes and what
// each report answers, from the records found and the reports in order.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "agent/presence.hpp"

using namespace tavrin;
using namespace tavrin::agent;
using models::StudentSession;

namespace {

Time at(int ms) {
    return Time(std::chrono::milliseconds(1'765'000'000'000LL + ms));
}

PresenceReport report(std::int64_t online, std::int64_t offline, std::string ssid) {
    PresenceReport r;
    r.student_rk_id = 1;
    r.session_date = "2026-12-15";
    r.add_online_seconds = online;
    r.add_offline_seconds = offline;
    r.wifi_ssid = std::move(ssid);
    return r;
}

StudentSession stored(std::uint64_t id, const PresenceKey& k, std::int64_t online,
                      std::string ssids) {
    StudentSession s;
    s.id = id;
    s.created_at = s.updated_at = s.last_active_at = at(-60'000);
    s.student_rk_id = k.student;
    s.class_rk_id = k.klass;
    s.session_date = k.date;
    s.period = k.period;
    s.online_seconds = online;
    s.offline_seconds = 3;
    s.wifi_ssids = std::move(ssids);
    return s;
}

}  // namespace

// Two records, one stored and one new, their reports interleaved: each
// report answers the record as it stood right after it, the write carries
// each record's final state and the batch's sum, and the lists merge as
// they would one report at a time (a new record keeps the SSID as sent).
TEST(PresenceBatch, ReportsApplyInOrderPerRecord) {
    const PresenceKey a{1, 7, "2026-12-15", 2}, b{1, 7, "2026-12-15", 3};
    std::vector<PresenceReport> reports{report(30, 0, "Lab-1"), report(10, 1, " Lab-3"),
                                        report(5, 2, "Lab-4"),  report(7, 0, " Lab-3"),
                                        report(0, 0, ""),       report(1, 0, "lab-1")};
    const std::vector<PresenceKey> keys{a, b, a, b, a, a};
    std::vector<BatchItem> items;
    for (std::size_t i = 0; i < reports.size(); ++i)
        items.push_back({keys[i], &reports[i], at(static_cast<int>(i))});
    auto plan = plan_batch(items, {stored(41, a, 100, " Lab-1 ,Lab-2")});

    ASSERT_EQ(plan.rows.size(), 2u);
    EXPECT_EQ(plan.row_of, (std::vector<std::size_t>{0, 1, 0, 1, 0, 0}));
    struct Want {
        std::uint64_t id;
        std::int64_t online, offline;
        const char* ssids;
        int stamp;
    };
    const Want want[] = {
        {41, 130, 3, " Lab-1 ,Lab-2", 0},       {0, 10, 1, " Lab-3", 1},
        {41, 135, 5, " Lab-1 ,Lab-2,Lab-4", 2}, {0, 17, 1, " Lab-3, Lab-3", 3},
        {41, 135, 5, " Lab-1 ,Lab-2,Lab-4", 4}, {41, 136, 5, " Lab-1 ,Lab-2,Lab-4,lab-1", 5}};
    ASSERT_EQ(plan.answers.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& s = plan.answers[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.id, want[i].id);
        EXPECT_EQ(s.online_seconds, want[i].online);
        EXPECT_EQ(s.offline_seconds, want[i].offline);
        EXPECT_EQ(s.wifi_ssids, want[i].ssids);
        EXPECT_EQ(s.last_active_at, at(want[i].stamp));
        EXPECT_EQ(s.updated_at, at(want[i].stamp));
    }
    // The stored record keeps its creation; the new one is created by its
    // first report.
    EXPECT_EQ(plan.answers[0].created_at, at(-60'000));
    EXPECT_EQ(plan.answers[3].created_at, at(1));

    const auto& stored_row = plan.rows[0];
    EXPECT_FALSE(stored_row.fresh);
    EXPECT_EQ(stored_row.add_online, 36);
    EXPECT_EQ(stored_row.add_offline, 2);
    EXPECT_EQ(stored_row.after.online_seconds, 136);
    EXPECT_EQ(stored_row.after.last_active_at, at(5));
    const auto& new_row = plan.rows[1];
    EXPECT_TRUE(new_row.fresh);
    EXPECT_EQ(new_row.add_online, 17);
    EXPECT_EQ(new_row.after.online_seconds, 17);
    EXPECT_EQ(new_row.after.wifi_ssids, " Lab-3, Lab-3");
    EXPECT_EQ(new_row.after.created_at, at(1));
}

// Records differ by every part of the key; a found record counts only for
// its own key.
TEST(PresenceBatch, GroupsByWholeKey) {
    const PresenceKey base{1, 7, "2026-12-15", 2};
    const std::vector<PresenceKey> keys{base,
                                        {2, 7, "2026-12-15", 2},
                                        {1, 8, "2026-12-15", 2},
                                        {1, 7, "2026-12-16", 2},
                                        {1, 7, "2026-12-15", 1},
                                        base};
    std::vector<PresenceReport> reports(keys.size(), report(1, 0, ""));
    std::vector<BatchItem> items;
    for (std::size_t i = 0; i < keys.size(); ++i) items.push_back({keys[i], &reports[i], at(0)});
    auto plan = plan_batch(items, {stored(9, {1, 7, "2026-12-15", 1}, 50, "")});
    ASSERT_EQ(plan.rows.size(), 5u);
    EXPECT_EQ(plan.row_of, (std::vector<std::size_t>{0, 1, 2, 3, 4, 0}));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(plan.rows[i].fresh) << i;
    EXPECT_FALSE(plan.rows[4].fresh);
    EXPECT_EQ(plan.answers[4].online_seconds, 51);
    EXPECT_EQ(plan.answers[5].online_seconds, 2);
}

// Only dates whose bytes compare as the key column compares them share a
// batch; the rest are written alone.
TEST(PresenceBatch, BatchableDates) {
    const std::pair<const char*, bool> cases[] = {
        {"2026-12-15", true},        {"2026-1-5", true},    {"2026-12-15 ", false},
        {"2026-12-150", false},      {"15/12/2026", false}, {"x", false},
        {"2026-12-1\xC3\xA9", false}};
    for (auto [date, want] : cases) {
        PresenceReport r;
        r.session_date = date;
        EXPECT_EQ(batchable(r), want) << date;
    }
}

// A total past the 64-bit range is the database's to refuse, for the one
// report that crosses it: the batch says so rather than wrapping around.
TEST(PresenceBatch, OverflowIsFlaggedNotWrapped) {
    const PresenceKey k{1, 7, "2026-12-15", 2};
    const auto max = std::numeric_limits<std::int64_t>::max();
    const std::pair<std::vector<std::int64_t>, bool> cases[] = {
        {{max}, false}, {{max, 0}, false}, {{max, 1}, true}, {{-max, -1, -1}, true}};
    for (auto& [adds, want] : cases) {
        std::vector<PresenceReport> reports;
        for (auto a : adds) reports.push_back(report(a, 0, ""));
        std::vector<BatchItem> items;
        for (auto& r : reports) items.push_back({k, &r, at(0)});
        EXPECT_EQ(plan_batch(items, {}).overflow, want) << adds.size();
    }
}
