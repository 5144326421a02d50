// A class's attendance over a range as a download: the sheet a teacher gets
// after the period views computed it and a teacher corrected it, read back
// from CSV (quoting and the formula guard) and from XLSX (its worksheet XML);
// the range errors; the file's name; the temporary file gone afterwards.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "db/record.hpp"
#include "models/attendance.hpp"
#include "support/http_client.hpp"
#include "support/school.hpp"
#include "support/server_suite.hpp"
#include "support/sheets.hpp"
#include "support/test_database.hpp"
#include "support/zip_files.hpp"

using namespace tavrin;
using namespace tavrin::test;
namespace json = boost::json;

namespace {

constexpr std::int64_t kClass = 801;
// Monday and Tuesday, four periods each.
constexpr const char* kMonday = "2026-09-07";
constexpr const char* kTuesday = "2026-09-08";
const std::string kFormulaName = "=HYPERLINK(\"http://evil.example\",\"Bấm vào\")";

class AttendanceExport : public ServerSuite<AttendanceExport> {
  public:
    // The server's temporary files go to a folder of the suite's own, so the
    // check that they are removed sees no other test's or session's files.
    static ServerOptions options() {
        server_tmp_ = temp_dir("export-server-tmp");
        ServerOptions o;
        o.env = {{"TMPDIR", server_tmp_.string()}};
        return o;
    }
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name());
        token_ = make_staff_token(*db_, "teacher@school.edu.vn");
    }
    static void TearDownTestSuite() {
        ServerSuite<AttendanceExport>::TearDownTestSuite();
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(server_tmp_, ec);
    }

  protected:
    static Client staff() { return client(token_); }
    static HttpResponse get_export(const std::string& query, std::int64_t klass = kClass) {
        return staff().get("/api/classes/" + std::to_string(klass) + "/attendance/export" + query);
    }
    static void add_presence(std::int64_t student, const std::string& date, std::int64_t period,
                             std::int64_t seconds) {
        models::StudentSession s;
        s.student_rk_id = student;
        s.class_rk_id = kClass;
        s.session_date = date;
        s.period = period;
        s.online_seconds = seconds;
        ASSERT_TRUE(db::insert(*db_, s).ok());
    }
    static inline std::filesystem::path server_tmp_;

    static std::size_t leftover_files() {
        std::size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(server_tmp_))
            if (e.path().filename().string().rfind("attendance-export-", 0) == 0) ++n;
        return n;
    }

    // The class as the teacher leaves it: every period of both days opened
    // (which computes it), one correction, and one correction on a period
    // that has no slot. Presence reported afterwards is not in the sheet:
    // the export shows what is recorded and computes nothing.
    static void SetUpTestSuite() {
        ServerSuite<AttendanceExport>::SetUpTestSuite();
        if (!db_) return;
        add_class(*db_, kClass, "Tin học cơ sở", "IT01.K65");
        // Inserted out of code order; one member has no students row.
        add_student(*db_, 3, "Trần Thị Bích, \"Ngọc\"", "SV003");
        add_student(*db_, 1, "Nguyễn Văn An", "SV001");
        add_student(*db_, 4, "@Lê Văn Dũng", "SV004");
        add_student(*db_, 2, kFormulaName, "SV002");
        add_student(*db_, 9, "Ngoài lớp", "SV000");  // not a member
        for (std::int64_t s : {1, 2, 3, 4, 77}) enrol(*db_, kClass, s);
        const char* times[][2] = {
            {"07:00", "09:00"}, {"09:10", "11:10"}, {"12:10", "14:10"}, {"14:20", "16:20"}};
        for (std::int64_t day : {0, 1})
            for (std::int64_t p = 1; p <= 4; ++p)
                add_slot(*db_, kClass, day, p, times[p - 1][0], times[p - 1][1], "Tin học");
        add_presence(1, kMonday, 1, 6120);  // 102 of 120 minutes: present
        add_presence(2, kMonday, 1, 3600);  // 60 minutes: half absent
        for (auto* date : {kMonday, kTuesday})
            for (int p = 1; p <= 4; ++p) {
                auto r = staff().get("/api/classes/801/attendance?date=" + std::string(date) +
                                     "&period=" + std::to_string(p));
                ASSERT_EQ(r.status, 200) << r.body;
            }
        auto correct = [](const std::string& body) {
            auto r = staff().put_json("/api/classes/801/attendance/status", body);
            ASSERT_EQ(r.status, 200) << r.body;
        };
        correct(R"({"date":"2026-09-07","period":2,"studentRkId":3,"status":1})");
        correct(R"({"date":"2026-09-07","period":5,"studentRkId":3,"status":3})");
        add_presence(4, kTuesday, 1, 7200);
        // Outside the range: neither a column nor a count.
        correct(R"({"date":"2026-09-09","period":1,"studentRkId":1,"status":1})");
    }

    // The sheet both formats must carry; `name2` is the formula-like name
    // as the format shows it.
    static Table expected(const std::string& name2) {
        const std::string a = "Nghỉ không phép";
        return {
            {"Mã sinh viên", "Họ và tên", "07/09 P1", "07/09 P2", "07/09 P3", "07/09 P4",
             "07/09 P5", "08/09 P1", "08/09 P2", "08/09 P3", "08/09 P4", "Nghỉ không phép",
             "Nghỉ có phép", "Nghỉ nửa buổi", "Đi học muộn", "Đi học đầy đủ",
             "Tổng số phút trực tuyến"},
            {"SV001", "Nguyễn Văn An", "Đi học đầy đủ", a, a, a, "", a, a, a, a, "7", "0", "0", "0",
             "1", "102"},
            {"SV002", name2, "Nghỉ nửa buổi", a, a, a, "", a, a, a, a, "7", "0", "1", "0", "0",
             "60"},
            {"SV003", "Trần Thị Bích, \"Ngọc\"", a, "Nghỉ có phép", a, a, "Đi học muộn", a, a, a, a,
             "7", "1", "0", "1", "0", "0"},
            {"SV004", "@Lê Văn Dũng", a, a, a, a, "", a, a, a, a, "8", "0", "0", "0", "0", "0"},
        };
    }

    static inline std::unique_ptr<db::Database> db_;
    static inline std::string token_;
};

TEST_F(AttendanceExport, CsvReadsBackWithQuotingAndTheFormulaGuard) {
    auto r = get_export("?from=2026-09-07&to=2026-09-08");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"),
              "attachment; filename=\"IT01.K65_2026-09-07_2026-09-08.csv\"; "
              "filename*=UTF-8''IT01.K65_2026-09-07_2026-09-08.csv");
    ASSERT_EQ(r.body.substr(0, 3), "\xEF\xBB\xBF") << "byte-order mark";
    ASSERT_EQ(r.body.substr(r.body.size() - 2), "\r\n");
    Table table = parse_csv(r.body.substr(3));
    auto want = expected("'" + kFormulaName);
    // The name with "@" is guarded too.
    want[4][1] = "'@Lê Văn Dũng";
    EXPECT_EQ(table, want);
    EXPECT_NE(r.body.find("\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"Bấm vào\"\")\""),
              std::string::npos)
        << "the quotes inside are doubled";

    EXPECT_EQ(get_export("?from=2026-09-07&to=2026-09-08&format=csv").body, r.body)
        << "csv is the default";
}

TEST_F(AttendanceExport, XlsxCarriesTheSameCells) {
    auto r = get_export("?from=2026-09-07&to=2026-09-08&format=xlsx");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"),
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_NE(r.header("Content-Disposition").find("IT01.K65_2026-09-07_2026-09-08.xlsx"),
              std::string::npos);
    auto sheet = read_first_worksheet(r.body);
    // A text cell of a workbook is never evaluated: no prefix there.
    EXPECT_EQ(sheet.cells, expected(kFormulaName));
    EXPECT_EQ(sheet.frozen_top_left, "C2") << "header row and code and name columns frozen";
    EXPECT_EQ(sheet.widths.size(), sheet.cells.at(0).size()) << "every column fitted";
    EXPECT_EQ(sheet.xml.find("<f>"), std::string::npos) << "no formula cells";
}

TEST_F(AttendanceExport, RangeErrorsAndUnknownClasses) {
    struct Case {
        std::string query;
        long status;
        const char* error;
        std::int64_t klass = kClass;
    } cases[] = {
        {"?from=2024-01-01&to=2025-01-01", 400,
         "Invalid date range: an export covers at most 366 days"},
        {"?from=2026-09-08&to=2026-09-07", 400, "Invalid date range: from is after to"},
        {"?from=2026-02-30&to=2026-03-07", 400,
         "Invalid date range: from and to must be dates written YYYY-MM-DD"},
        {"?from=2026-09-07", 400,
         "Invalid date range: from and to must be dates written YYYY-MM-DD"},
        {"?from=2026-09-07&to=2026-09-08&format=pdf", 400, "Invalid format: use csv or xlsx"},
        {"?from=2026-09-07&to=2026-09-08", 404, "Class not found", 999},
        // The dates are checked before the class is looked up.
        {"?from=2026-09-08&to=2026-09-07", 400, "Invalid date range: from is after to", 999},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = get_export(c.query, c.klass);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json(), (json::object{{"error", c.error}}));
    }
    auto bad = staff().get("/api/classes/x1/attendance/export?from=2026-09-07&to=2026-09-08");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json(), (json::object{{"error", "Invalid class rkId"}}));
    EXPECT_EQ(
        client().get("/api/classes/801/attendance/export?from=2026-09-07&to=2026-09-08").status,
        401);
    // A whole leap year is allowed.
    EXPECT_EQ(get_export("?from=2024-01-01&to=2024-12-31").status, 200);
}

TEST_F(AttendanceExport, AnEmptyClassGivesTheHeadAndANonAsciiName) {
    add_class(*db_, 802, "Lớp trống", "Tin học");
    auto r = get_export("?from=2026-09-07&to=2026-09-08", 802);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Disposition"),
              "attachment; filename=\"Tin học_2026-09-07_2026-09-08.csv\"; "
              "filename*=UTF-8''Tin%20h%E1%BB%8Dc_2026-09-07_2026-09-08.csv");
    Table want{{"Mã sinh viên", "Họ và tên", "Nghỉ không phép", "Nghỉ có phép", "Nghỉ nửa buổi",
                "Đi học muộn", "Đi học đầy đủ", "Tổng số phút trực tuyến"}};
    EXPECT_EQ(parse_csv(r.body.substr(3)), want);
}

TEST_F(AttendanceExport, TheTemporaryFileGoesOnceSent) {
    for (auto* format : {"csv", "xlsx"}) {
        auto r = get_export(std::string("?from=2026-09-07&to=2026-09-08&format=") + format);
        ASSERT_EQ(r.status, 200);
    }
    // Removed after the answer is written, which the client may see first.
    for (int i = 0; i < 100 && leftover_files() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(leftover_files(), 0u);
}

}  // namespace
