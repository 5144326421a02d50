// Network and process names in their stored forms, SSID lists, keyword
// lists, the built-in list, and the agent cache's refill rules.
#include <gtest/gtest.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include "agent/policy.hpp"
#include "agent/policy_cache.hpp"
#include "agent/unicode_text.hpp"
#include "auth/digest.hpp"

using namespace tavrin;
using namespace tavrin::agent;

namespace {

// The SSID is a good one throughout, so valid() turns on the BSSID alone. The key gathers the hex
// digits of the text in lower case, and exactly twelve make an address. In "port 00 11 ..." no
// letter of the prefix is a hex digit, so it passes; in "ap=00 11 ..." the "a" counts as a
// thirteenth digit and the network is refused. A refused BSSID keeps its text, only trimmed.
TEST(AgentNetworks, BssidNormalisation) {
    struct Case {
        const char* in;
        const char* bssid;
        const char* key;
        bool valid;
    } cases[] = {
        {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff", "aabbccddeeff", true},
        {"AABB.CCDD.EEFF", "aa:bb:cc:dd:ee:ff", "aabbccddeeff", true},
        {" 00:1a:2B:3c:4D:5e ", "00:1a:2b:3c:4d:5e", "001a2b3c4d5e", true},
        {"port 00 11 22 33 44 55", "00:11:22:33:44:55", "001122334455", true},
        {"ap=00 11 22 33 44 55", "ap=00 11 22 33 44 55", "a001122334455", false},
        {"AA:BB:CC:DD:EE:F", "AA:BB:CC:DD:EE:F", "aabbccddeef", false},
        {"AA:BB:CC:DD:EE:FF:0", "AA:BB:CC:DD:EE:FF:0", "aabbccddeeff0", false},
        {"cafe aa:bb:cc:dd:ee:ff", "cafe aa:bb:cc:dd:ee:ff", "cafeaabbccddeeff", false},
        {"  Zz  ", "Zz", "", false},
    };
    for (auto& c : cases) {
        auto n = normalizeNetwork("Lab", c.in);
        EXPECT_EQ(n.bssid, c.bssid) << c.in;
        EXPECT_EQ(n.bssid_key, c.key) << c.in;
        EXPECT_EQ(n.valid(), c.valid) << c.in;
    }
}

TEST(AgentNetworks, SsidForms) {
    // The trailing bytes C2 A0 are a no-break space, which is trimmed like an ordinary blank. The
    // stored SSID keeps its letter case; only the key is lowered.
    auto n = normalizeNetwork("  Phòng MÁY Đại Học \xC2\xA0", "aabbccddeeff");
    EXPECT_EQ(n.ssid, "Phòng MÁY Đại Học");
    EXPECT_EQ(n.ssid_key, "phòng máy đại học");
    // A blank SSID makes the network invalid even with a good BSSID.
    EXPECT_FALSE(normalizeNetwork(" \t", "aabbccddeeff").valid());
    EXPECT_EQ(to_lower("ƯỚC ĐẠT ΑΒΓ АБВ Ÿ İ"), "ước đạt αβγ абв ÿ i");
    // C3 opens a two-byte sequence but a blank follows; the broken byte must pass through
    // unchanged.
    EXPECT_EQ(to_lower("bad \xC3 byte"), "bad \xC3 byte");
}

TEST(AgentNetworks, SsidListMerge) {
    // No value means the stored list needs no change. Stored items are trimmed for the comparison,
    // but the incoming name is not, so " Lab-1" counts as new beside "Lab-1". Letter case matters
    // as well. A stored single blank is not an empty list, hence the leading " ,".
    struct Case {
        const char* stored;
        const char* incoming;
        std::optional<std::string> merged;
    } cases[] = {
        {"", "Lab-1", "Lab-1"},
        {"Lab-1", "Lab-1", std::nullopt},
        {"Lab-1", "Lab-2", "Lab-1,Lab-2"},
        {" Lab-1 ,Lab-2", "Lab-1", std::nullopt},
        {"Lab-1", "lab-1", "Lab-1,lab-1"},
        {"Lab-1", "", std::nullopt},
        {"Lab-1", " Lab-1", "Lab-1, Lab-1"},
        {" ", "Lab-1", " ,Lab-1"},
    };
    for (auto& c : cases)
        EXPECT_EQ(merge_ssid_list(c.stored, c.incoming), c.merged)
            << "'" << c.stored << "' + '" << c.incoming << "'";
}

// The key is the trimmed, lowered name; the keyword also loses a final ".exe". Only the end of the
// name counts, so "setup.exe.bak" stays whole, and ".exe" alone leaves an empty keyword.
TEST(AgentApplications, ProcessKeysAndKeywords) {
    struct Case {
        const char* name;
        const char* key;
        const char* keyword;
    } cases[] = {
        {" Chrome.EXE ", "chrome.exe", "chrome"},
        {"Game", "game", "game"},
        {".exe", ".exe", ""},
        {"a.exe", "a.exe", "a"},
        {"Setup.exe.bak", "setup.exe.bak", "setup.exe.bak"},
        {"ZALO", "zalo", "zalo"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(processKey(c.name), c.key) << c.name;
        EXPECT_EQ(processKeyword(c.name), c.keyword) << c.name;
    }
}

// Items are trimmed and lowered before duplicates are dropped, the first place is kept, and blank
// items vanish. Unlike processKeyword, this keeps ".exe".
TEST(AgentApplications, KeywordListForms) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" Zalo.exe, zalo.exe, , Chrome ", "zalo.exe, chrome"},
        {",, ,", ""},
        {"Word,EXCEL,word", "word, excel"},
        {"Trình Duyệt", "trình duyệt"},
    };
    for (auto& c : cases) EXPECT_EQ(normalizeKeywordCSV(c.in), c.out) << c.in;

    const std::string builtin(builtinAllowedKeywords);
    // Only the ends of the teacher's text are trimmed here; the blank before the inner comma
    // survives. A blank class list stays empty, while an empty exam list still yields the built-in
    // keywords.
    EXPECT_EQ(agent_keyword_list(" code.exe , zalo ", ListKind::class_list),
              "code.exe , zalo," + builtin);
    EXPECT_EQ(agent_keyword_list(" \t", ListKind::class_list), "");
    EXPECT_EQ(agent_keyword_list("", ListKind::exam_list), builtin);
    EXPECT_EQ(agent_keyword_list("excel", ListKind::exam_list), "excel," + builtin);
}

TEST(AgentApplications, BuiltinListIsExact) {
    const std::string_view list = builtinAllowedKeywords;
    // Starts at one because 371 entries have 370 commas between them. A change to the list has to
    // update the count, the size and the digest together; the digest also catches a reordering,
    // which the other two would miss.
    std::size_t entries = 1;
    for (char c : list) entries += c == ',';
    EXPECT_EQ(entries, 371u);
    EXPECT_EQ(list.size(), 4280u);
    EXPECT_TRUE(list.starts_with("explorer.exe,taskmgr.exe,"));
    EXPECT_TRUE(list.ends_with(",studio,tavrin_v1.0"));
    EXPECT_EQ(auth::sha256_hex(list),
              "895fcb4d67fe20c6193a4f30f062a3156741a09a09ac9f1550f5cdbf213cdc5c");
}

// The cache with a loader that counts reads (and keeps the students each
// read asked for); the database is never touched.
struct CountingLoader {
    // Shared pointers let copies of the loader use the same counters and flag, so a test can read
    // and switch them from outside, and the const call operator can still change them.
    std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::vector<std::vector<std::int64_t>>> asked =
        std::make_shared<std::vector<std::vector<std::int64_t>>>();
    // Runs inside a read, after it was counted and before its result is built. It is copied with
    // the loader, so it must be set before the copy is made.
    std::function<void()> during;
    std::unordered_map<std::int64_t, StudentSnapshot> operator()(
        db::Database&, const std::vector<std::int64_t>& students, Time) const {
        ++*loads;
        asked->push_back(students);
        if (during) during();
        std::unordered_map<std::int64_t, StudentSnapshot> out;
        for (auto student : students) {
            // Each student asked for gets an entry, even in a failed read. A good one holds
            // student * 10 + the read's number: student 3 in the second read gives 32, so
            // snapshots from different reads differ.
            StudentSnapshot& s = out[student];
            // A failed read finds nothing, as load_snapshots gives it.
            if (*failing)
                s.read_failed = true;
            else
                s.timetable.classes.push_back(student * 10 + *loads);
        }
        return out;
    }
};

// A cache (on) whose first read sees a write commit while it reads.
struct RacedCache {
    explicit RacedCache(CountingLoader loader)
        : cache(std::chrono::seconds(60), with_write_during_first_read(std::move(loader))) {}
    PolicyCache cache;

  private:
    // Called while the cache is still being constructed, which works because the callback only
    // stores the pointer and uses it at the first read. The object must therefore stay at its
    // address.
    CountingLoader with_write_during_first_read(CountingLoader loader) {
        loader.during = [this, once = std::make_shared<bool>(true)] {
            // The exchange yields true once, so only the first read meets a write. invalidate() is
            // called from within a load, so the cache must not hold a lock across the load that
            // invalidate() needs.
            if (std::exchange(*once, false)) cache.invalidate();
        };
        return loader;
    }
};

TEST(AgentCache, RefillRules) {
    db::Database db{db::Options{}};
    const Time t = now();
    {
        CountingLoader loader;
        PolicyCache off(std::chrono::seconds(0), loader);
        off.get(db, 1, t);
        off.get(db, 1, t);
        EXPECT_EQ(*loader.loads, 2) << "off: every call reads";
    }
    {
        CountingLoader loader;
        PolicyCache on(std::chrono::seconds(60), loader);
        auto first = on.get(db, 1, t);
        EXPECT_EQ(on.get(db, 1, t), first);
        EXPECT_EQ(*loader.loads, 1);
        on.get(db, 2, t);
        EXPECT_EQ(*loader.loads, 2) << "one entry per student";
        on.invalidate();
        EXPECT_NE(on.get(db, 1, t), first) << "a write drops what was kept";
        EXPECT_EQ(*loader.loads, 3);
        // Student 1 was filled at t just above and nothing was invalidated since, so only the
        // earlier instant can cause this read.
        on.get(db, 1, t - std::chrono::minutes(1));
        EXPECT_EQ(*loader.loads, 4) << "an instant before the fill reads again";
    }
    {
        // A write that commits while a refill reads: that refill is not kept.
        CountingLoader loader;
        RacedCache raced(loader);
        PolicyCache& on = raced.cache;
        // The first call's read is overtaken by the write and dropped, the second reads again and
        // is kept, and the third is served from the cache: two loads in all.
        on.get(db, 1, t);
        on.get(db, 1, t);
        EXPECT_EQ(*loader.loads, 2);
        on.get(db, 1, t);
        EXPECT_EQ(*loader.loads, 2);
    }
}

// A cache (on) over a counting loader, read at one instant.
class AgentCacheOn : public ::testing::Test {
  protected:
    db::Database db{db::Options{}};
    const Time t = now();
    // Must be declared before the cache, which is initialised from it.
    CountingLoader loader;
    PolicyCache on{std::chrono::seconds(60), loader};
};

// A failed refill is never kept; it answers with the last good snapshot of
// the student while that is at most ten minutes old, even after a write.
TEST_F(AgentCacheOn, FailedReadsAreNotKeptAndTheLastGoodSnapshotAnswers) {
    *loader.failing = true;
    // With no good snapshot to fall back on, the failed one itself is returned.
    auto failed = on.get(db, 1, t);
    EXPECT_TRUE(failed->read_failed);
    EXPECT_TRUE(failed->timetable.classes.empty());
    *loader.failing = false;
    auto good = on.get(db, 1, t);
    EXPECT_EQ(*loader.loads, 2) << "the failed snapshot was not kept";
    EXPECT_FALSE(good->read_failed);

    // Drops the kept entry so that the calls below have to read, and fail; the last good snapshot
    // must survive this.
    on.invalidate();
    *loader.failing = true;
    // Offsets from the good read at t. Exactly 600 seconds still counts, 601 does not, and neither
    // does an instant before the good read.
    struct Case {
        std::chrono::seconds after;
        bool stale;
    } cases[] = {{std::chrono::seconds(0), true},
                 {std::chrono::seconds(599), true},
                 {std::chrono::seconds(600), true},
                 {std::chrono::seconds(601), false},
                 {std::chrono::seconds(-1), false}};
    for (auto& c : cases) {
        auto got = on.get(db, 1, t + c.after);
        EXPECT_EQ(got == good, c.stale) << c.after.count() << " s after the good read";
        EXPECT_EQ(got->read_failed, !c.stale) << c.after.count();
    }
    EXPECT_TRUE(on.get(db, 2, t)->read_failed) << "no earlier snapshot of that student";

    *loader.failing = false;
    const int before = *loader.loads;
    auto recovered = on.get(db, 1, t);
    EXPECT_EQ(*loader.loads, before + 1) << "a stale answer is not a fill: the next call reads";
    EXPECT_NE(recovered, good);
    EXPECT_EQ(on.get(db, 1, t), recovered);
}

// Several students at once (a batch of presence reports): the kept ones
// are not read again, the others in one read, each at most once; a write
// during the read keeps none of it, and a failed read answers each student
// with the last good snapshot, as one student's does.
TEST_F(AgentCacheOn, ManyStudentsReadTogether) {
    auto kept = on.get(db, 1, t);

    // Student 1 is already kept and 2 is named twice, so the one new read asks for {2, 3}, in the
    // order they first appear.
    auto got = on.get_many(db, {1, 2, 3, 2, 1}, t);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got.at(1), kept);
    EXPECT_EQ(*loader.asked, (std::vector<std::vector<std::int64_t>>{{1}, {2, 3}}));
    EXPECT_EQ(got.at(3)->timetable.classes, std::vector<std::int64_t>{32});
    EXPECT_EQ(on.get(db, 3, t), got.at(3)) << "what was read together is kept";

    // Ids start at 100 to stay clear of the students already kept. With five more than the limit,
    // a full first read leaves five for the second.
    std::vector<std::int64_t> many;
    for (std::int64_t s = 100; s < 100 + static_cast<std::int64_t>(kMaxSnapshots) + 5; ++s)
        many.push_back(s);
    loader.asked->clear();
    EXPECT_EQ(on.get_many(db, many, t).size(), many.size());
    ASSERT_EQ(loader.asked->size(), 2u) << "at most kMaxSnapshots students a read";
    EXPECT_EQ(loader.asked->front().size(), kMaxSnapshots);

    {
        CountingLoader racing;
        RacedCache raced(racing);
        // The same pattern as for one student: the first read is dropped, the second is kept, and
        // the third call adds no read.
        raced.cache.get_many(db, {4, 5}, t);
        raced.cache.get_many(db, {4, 5}, t);
        EXPECT_EQ(racing.asked->size(), 2u) << "a read that overlapped a write is not kept";
        raced.cache.get_many(db, {4, 5}, t);
        EXPECT_EQ(racing.asked->size(), 2u);
    }

    on.invalidate();
    *loader.failing = true;
    // Student 2 was last read with student 3, and more than kMaxSnapshots others have been read
    // since, yet that snapshot still answers. Student 6 was never read before, so the failure
    // shows.
    auto failed = on.get_many(db, {2, 6}, t);
    EXPECT_EQ(failed.at(2), got.at(2)) << "the last good snapshot answers";
    EXPECT_TRUE(failed.at(6)->read_failed);

    PolicyCache off(std::chrono::seconds(0), loader);
    loader.asked->clear();
    *loader.failing = false;
    // Even with the cache off, one call reads a repeated student once.
    EXPECT_EQ(off.get_many(db, {7, 8, 7}, t).size(), 2u);
    EXPECT_EQ(*loader.asked, (std::vector<std::vector<std::int64_t>>{{7, 8}}));
}

// The whole text must be a number from 0 to 86400. Anything else gives 0, which turns the cache
// off: 86401 is not cut down to the limit, and a unit or a leading blank is refused.
TEST(AgentCache, Setting) {
    struct Case {
        const char* text;
        long seconds;
    } cases[] = {{"", 0},      {"0", 0},  {"5", 5},  {"86400", 86400},
                 {"86401", 0}, {"-1", 0}, {"5s", 0}, {" 5", 0}};
    for (auto& c : cases) EXPECT_EQ(parse_cache_seconds(c.text).count(), c.seconds) << c.text;
}

}  // namespace
