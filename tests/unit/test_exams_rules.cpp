// Exam rules that are pure functions: status and predicates at the window's
// boundaries, publish issues, names and quoting, the deal of papers.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "exams/bundle.hpp"
#include "exams/delivery.hpp"
#include "exams/layout.hpp"
#include "exams/status.hpp"
#include "fixtures/scoped_env.hpp"

using namespace tavrin;
using namespace tavrin::exams;
using namespace std::chrono_literals;

namespace {

// The name and allowed apps are filled in, so that publish_issues finds nothing wrong with a room
// unless a test spoils a field or picks a bad window.
models::ExamRoom room(std::string status, Time start, Time end) {
    models::ExamRoom r;
    r.id = 7;
    r.name = "Phòng 1";
    r.status = std::move(status);
    r.start_time = start;
    r.end_time = end;
    r.allowed_apps = "code.exe";
    return r;
}

}  // namespace

TEST(ExamStatus, PredicatesAtTheWindowBoundaries) {
    const Time start = parse_rfc3339("2025-06-01T08:00:00+07:00").value();
    const Time end = start + 90min;
    // One microsecond outside the window on either side; the start and end instants themselves
    // count as inside.
    const Time before = start - 1us, after = end + 1us;
    struct Case {
        const char* status;
        Time now;
        const char* display;
        bool prep, unpublish, live;
    };
    // For a "ready" room the clock decides what is shown, while a stored "ended" or "cancelled"
    // holds even inside the window. An unknown or empty status is shown as "draft" but opens none
    // of the actions, unlike a real draft.
    const Case cases[] = {
        {"draft", start, "draft", true, false, false},
        {"ready", before, "ready", true, true, false},
        {"ready", start, "active", false, false, true},
        {"ready", start + 1min, "active", false, false, true},
        {"ready", end, "active", false, false, true},
        {"ready", after, "ended", false, false, false},
        {"ended", start, "ended", false, false, false},
        {"cancelled", start, "cancelled", false, false, false},
        {"", start, "draft", false, false, false},
        {"weird", start, "draft", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " at " + format_rfc3339(c.now));
        auto r = room(c.status, start, end);
        EXPECT_EQ(ExamDisplayStatus(r, c.now), c.display);
        EXPECT_EQ(ExamRoomPrepEditable(r, c.now), c.prep);
        EXPECT_EQ(ExamRoomCanUnpublish(r, c.now), c.unpublish);
        EXPECT_EQ(ExamRoomIsLive(r, c.now), c.live);
        // Cancelling is possible exactly when the room is live, hence the shared column.
        EXPECT_EQ(ExamRoomCanCancel(r, c.now), c.live);
        // This rule takes no time: it goes by the stored status alone.
        EXPECT_EQ(ExamRoomEditable(r), std::string(c.status) == "draft");
    }
    // A window that ends before it starts never reads as running.
    auto inverted = room("ready", end, start);
    // The swapped window starts at 09:30 and ends at 08:00. At 08:01 it has not started but is
    // past its end, and the end decides.
    EXPECT_EQ(ExamDisplayStatus(inverted, start + 1min), "ended");
}

TEST(ExamStatus, PublishIssuesInTheirOrder) {
    const Time now = parse_rfc3339("2025-06-01T08:00:00Z").value();
    auto good = room("draft", now - 1h, now + 1h);
    // A start that already lies in the past does not block publishing.
    EXPECT_TRUE(publish_issues(good, now, true).empty());

    // This room breaks all five rules at once. Its end lies both before its start and before now,
    // which gives two separate messages, and a name of spaces and a tab counts as missing.
    auto bad = room("draft", now - 1h, now - 2h);
    bad.name = "  \t";
    bad.allowed_apps = " ";
    EXPECT_EQ(publish_issues(bad, now, false),
              (std::vector<std::string>{"Thiếu tên phòng thi", "Giờ kết thúc phải sau giờ bắt đầu",
                                        "Giờ kết thúc phải ở tương lai",
                                        "Chưa cấu hình ứng dụng được phép khi thi",
                                        "Chưa có sinh viên trong phòng thi"}));
    // An end exactly now is not in the future.
    EXPECT_EQ(publish_issues(room("draft", now - 1h, now), now, true),
              std::vector<std::string>{"Giờ kết thúc phải ở tương lai"});
}

TEST(ExamLayout, PathsComeFromIdsAndCheckedNames) {
    {
        // With the variable unset the path is relative, below "uploads". The inner block ends this
        // override before the next one begins, so the two do not overlap.
        test::ScopedEnv env("UPLOAD_DIR", std::nullopt);
        EXPECT_EQ(paper_dir(7, 12) / "main.pdf",
                  std::filesystem::path("uploads") / "exams" / "7" / "papers" / "12" / "main.pdf");
    }
    test::ScopedEnv env("UPLOAD_DIR", "/srv/up");
    EXPECT_EQ(submission_dir(3, 99), std::filesystem::path("/srv/up/exams/3/submissions/99"));

    // What follows the last slash or backslash is kept, case and accents included. nullptr marks a
    // refusal: nothing is left after the slash, or what is left is "." or "..".
    const std::pair<const char*, const char*> names[] = {
        {"data/input.txt", "input.txt"},
        {"..\\..\\x.pdf", "x.pdf"},
        {"/etc/passwd", "passwd"},
        {"Đề 1.PDF", "Đề 1.PDF"},
        {"..", nullptr},
        {".", nullptr},
        {"a/", nullptr},
        {"", nullptr},
    };
    for (auto [in, want] : names) {
        auto got = checked_base_name(in);
        EXPECT_EQ(got.has_value(), want != nullptr) << in;
        if (got && want) {
            EXPECT_EQ(*got, want);
        }
    }
    // The length 3 is needed: built from the literal alone, the string would end at the NUL and be
    // the valid name "a".
    EXPECT_FALSE(checked_base_name(std::string("a\0b", 3)).has_value());

    // The file name uses local time, the same clock that from_local reads, so the expected digits
    // do not depend on the zone of the machine.
    auto t = from_local({2025, 6, 1, 8, 30, 15, 0});
    EXPECT_EQ(submission_file_name(t, 42), "20250601_083015_42.zip");
}

TEST(ExamLayout, InlineTypesAndHeaderQuoting) {
    // The extension is matched without regard to case. In "dir.v2/file" the dot belongs to the
    // folder, so the file has no extension and gets the general type.
    const std::tuple<const char*, bool, const char*> types[] = {
        {"chart.PNG", true, "image/png"},
        {"de.pdf", true, "application/pdf"},
        {"a.txt", true, "text/plain; charset=utf-8"},
        {"p.JPEG", true, "image/jpeg"},
        {"data.csv", false, "application/octet-stream"},
        {"dir.v2/file", false, "application/octet-stream"},
        {"noext", false, "application/octet-stream"},
    };
    for (auto [name, viewable, mime] : types) {
        EXPECT_EQ(examFileCanViewInline(name), viewable) << name;
        EXPECT_EQ(examViewMimeType(name), mime) << name;
    }
    EXPECT_EQ(go_quote("Đề 1.pdf"), "\"Đề 1.pdf\"");
    EXPECT_EQ(go_quote("a\"b\\c.pdf"), "\"a\\\"b\\\\c.pdf\"");
    // A newline has a short escape, other control bytes become \x and two hex digits, and valid
    // UTF-8 stays readable.
    EXPECT_EQ(go_quote("a\nb\x01"), "\"a\\nb\\x01\"");
    // 0xff cannot occur in UTF-8, so the byte is escaped by its value.
    EXPECT_EQ(go_quote("\xff"), "\"\\xff\"");
    // A space becomes "+", and each byte of a non-ASCII letter is escaped on its own: "Đ" is C4
    // 90.
    EXPECT_EQ(query_escape("Đề thi 1.pdf"), "%C4%90%E1%BB%81+thi+1.pdf");
    EXPECT_EQ(query_escape("a&b=c/d"), "a%26b%3Dc%2Fd");
}

TEST(ExamLayout, FolderNamesAndJunk) {
    // A run of forbidden characters shrinks to one underscore, as in "x<>:|y". Dots and spaces are
    // trimmed from both ends, and if nothing remains the name is "unknown".
    const std::pair<const char*, const char*> parts[] = {
        {"A/B: C", "A_B_ C"},
        {" . . ", "unknown"},
        {"", "unknown"},
        {"x<>:|y", "x_y"},
        {"Nguyễn Văn A", "Nguyễn Văn A"},
        {"..a..", "a"},
        {"Đề thi: Lập trình", "Đề thi_ Lập trình"},
    };
    for (auto [in, want] : parts) EXPECT_EQ(sanitizePathPart(in), want) << in;

    EXPECT_EQ(studentSubmissionFolder("SV001", "Nguyễn Văn A"), "SV001_Nguyễn Văn A");
    EXPECT_EQ(studentSubmissionFolder("SV001", ""), "SV001");
    EXPECT_EQ(studentSubmissionFolder("", "An"), "An");
    // A name that trims away to nothing counts as absent, so the folder is "sinh_vien" and not
    // "unknown".
    EXPECT_EQ(studentSubmissionFolder("", " .. "), "sinh_vien");

    // Whole components are compared, with exact case: ".git" matches but ".gitignore" does not,
    // nor does "THUMBS.DB". Version control folders count at any depth, while desktop.ini is no
    // reason to skip when it is a folder on the way.
    const std::pair<const char*, bool> paths[] = {
        {".git/config", true}, {"__MACOSX/._a.txt", true}, {"src/.DS_Store", true},
        {"a\\.svn\\x", true},  {"Thumbs.db", true},        {"  ", true},
        {"src/main.c", false}, {"src/.gitignore", false},  {"THUMBS.DB", false},
        {"x/.hg", true},       {"desktop.ini/x", false},
    };
    for (auto [p, skip] : paths) EXPECT_EQ(shouldSkipBundledPath(p), skip) << p;
}

TEST(ExamDeal, ThreePapersSevenStudentsAndFreshOrders) {
    std::mt19937_64 rng(12345);
    // The result holds one paper index per student. Seven students over three papers make two each
    // with one left over, and that one goes to paper 0.
    auto first = deal_papers(7, 3, rng);
    std::map<std::size_t, int> per_paper;
    for (auto p : first) per_paper[p]++;
    EXPECT_EQ(per_paper, (std::map<std::size_t, int>{{0, 3}, {1, 2}, {2, 2}}));
    // Successive deals differ (the chance of ten equal ones is negligible).
    bool differs = false;
    for (int i = 0; i < 10 && !differs; ++i) differs = deal_papers(7, 3, rng) != first;
    EXPECT_TRUE(differs);
    // With more papers than students, some papers simply stay unused.
    EXPECT_EQ(deal_papers(2, 5, rng).size(), 2u);
}

TEST(ExamBundles, ConcurrencySettingAndSlots) {
    // 1 to 1024 is accepted; anything else gives 2 and is not clamped, so "1025" is 2 as well.
    const std::pair<std::string_view, int> settings[] = {
        {"", 2},     {"1", 1},  {"8", 8},  {"1024", 1024}, {"0", 2},
        {"1025", 2}, {"-1", 2}, {"3x", 2}, {" 3", 2},
    };
    for (auto& [text, want] : settings) EXPECT_EQ(parse_bundle_concurrency(text), want) << text;

    // Slots are counted across the whole process, and the argument is the limit that this one call
    // checks against.
    auto a = BundleSlot::take(2);
    auto b = BundleSlot::take(2);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(BundleSlot::take(2));
    // A higher limit finds room for a third slot. The temporary ends with the statement and gives
    // its slot back, so two are held again.
    EXPECT_TRUE(BundleSlot::take(3));
    a.reset();
    auto c = BundleSlot::take(2);
    EXPECT_TRUE(c);
    // Moving hands the slot over, so b and moved hold two. If destroying the emptied c lowered the
    // count, the take below would succeed.
    auto moved = std::move(*c);
    c.reset();  // the moved-from slot gives nothing back
    EXPECT_FALSE(BundleSlot::take(2));
}
