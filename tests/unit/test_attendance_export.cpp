// The attendance sheet without a database: the range a request may ask for,
// which (date, period) pairs become columns, how a student's records fill a
// row and its counts, CSV quoting with the formula guard, the file name, and
// both writers read back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "attendance/export.hpp"
#include "support/sheets.hpp"
#include "support/zip_files.hpp"

using namespace tavrin;
using namespace tavrin::attendance;
using namespace tavrin::test;

namespace {

ExportRange range(const char* from, const char* to) {
    auto q = read_export_query(from, to, "");
    return std::get<ExportQuery>(q).range;
}

std::vector<std::string> texts(const SheetRow& row) {
    std::vector<std::string> out;
    for (auto& c : row)
        out.push_back(std::holds_alternative<std::string>(c)
                          ? std::get<std::string>(c)
                          : std::to_string(std::get<std::int64_t>(c)));
    return out;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(AttendanceSheet, RangeAndFormat) {
    struct Case {
        const char *from, *to, *format;
        std::optional<ExportRefusal> refusal;
        int days;
        SheetFormat sheet;
    } cases[] = {
        {"2026-09-01", "2026-12-31", "", std::nullopt, 122, SheetFormat::csv},
        {"2026-09-01", "2026-09-01", "csv", std::nullopt, 1, SheetFormat::csv},
        {"2026-09-01", "2026-09-02", "xlsx", std::nullopt, 2, SheetFormat::xlsx},
        // A leap year whole is the longest range; one day more is refused.
        {"2024-01-01", "2024-12-31", "", std::nullopt, 366, SheetFormat::csv},
        {"2025-01-01", "2026-01-01", "", std::nullopt, 366, SheetFormat::csv},
        {"2024-01-01", "2025-01-01", "", ExportRefusal::too_long, 0, SheetFormat::csv},
        {"2026-09-02", "2026-09-01", "", ExportRefusal::reversed, 0, SheetFormat::csv},
        {"2024-02-30", "2024-03-01", "", ExportRefusal::bad_date, 0, SheetFormat::csv},
        {"2026-09-01", "", "", ExportRefusal::bad_date, 0, SheetFormat::csv},
        {"", "2026-09-01", "", ExportRefusal::bad_date, 0, SheetFormat::csv},
        {"2026-9-01", "2026-09-30", "", ExportRefusal::bad_date, 0, SheetFormat::csv},
        {"01/09/2026", "2026-09-30", "", ExportRefusal::bad_date, 0, SheetFormat::csv},
        {"2026-09-01", "2026-09-30", "pdf", ExportRefusal::bad_format, 0, SheetFormat::csv},
        {"2026-09-01", "2026-09-30", "XLSX", ExportRefusal::bad_format, 0, SheetFormat::csv},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " .. " + c.to + " " + c.format);
        auto q = read_export_query(c.from, c.to, c.format);
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<ExportRefusal>(q));
            EXPECT_EQ(std::get<ExportRefusal>(q), *c.refusal);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ExportQuery>(q));
        auto& got = std::get<ExportQuery>(q);
        EXPECT_EQ(got.range.days, c.days);
        EXPECT_EQ(got.format, c.sheet);
        EXPECT_EQ(date_text(got.range.from), c.from);
        EXPECT_EQ(date_text(got.range.to), c.to);
    }
}

TEST(AttendanceSheet, ColumnsComeFromTheTimetableAndTheRecords) {
    // Monday 2026-09-07 .. Wednesday 2026-09-09. The timetable teaches
    // periods 2 and 1 on Monday (given out of order) and a period stored as
    // 0 on Tuesday; Thursday's slot falls outside the range.
    std::vector<WeeklySlot> slots{{0, 2}, {0, 1}, {1, 0}, {3, 1}};
    std::vector<SheetColumn> recorded{
        {"2026-09-08", 1},  // the same column as Tuesday's slot of period 0
        {"2026-09-08", 3},  // a correction on a period without a slot
        {"2026-09-09", 0},  // stored as 0: period 1
        {"2026-09-10", 1},  // after the range
        {"2026-09-06", 4},  // before it
    };
    auto cols = sheet_columns(range("2026-09-07", "2026-09-09"), slots, recorded);
    std::vector<SheetColumn> want{{"2026-09-07", 1},
                                  {"2026-09-07", 2},
                                  {"2026-09-08", 1},
                                  {"2026-09-08", 3},
                                  {"2026-09-09", 1}};
    EXPECT_EQ(cols, want);

    auto header = texts(header_row(cols));
    std::vector<std::string> want_header{"Mã sinh viên",
                                         "Họ và tên",
                                         "07/09 P1",
                                         "07/09 P2",
                                         "08/09 P1",
                                         "08/09 P3",
                                         "09/09 P1",
                                         "Nghỉ không phép",
                                         "Nghỉ có phép",
                                         "Nghỉ nửa buổi",
                                         "Đi học muộn",
                                         "Đi học đầy đủ",
                                         "Tổng số phút trực tuyến"};
    EXPECT_EQ(header, want_header);
}

TEST(AttendanceSheet, ColumnsOverAYearEnd) {
    // A Sunday slot over 2026-12-27 .. 2027-01-03: two Sundays, two years.
    auto cols = sheet_columns(range("2026-12-27", "2027-01-03"), {{6, 4}}, {});
    std::vector<SheetColumn> want{{"2026-12-27", 4}, {"2027-01-03", 4}};
    EXPECT_EQ(cols, want);
    EXPECT_EQ(column_header(cols[1]), "03/01 P4");
}

TEST(AttendanceSheet, RowsFillCellsAndCountStatusesAsStored) {
    std::vector<SheetColumn> cols{{"2026-09-07", 1}, {"2026-09-07", 2}, {"2026-09-08", 1}};
    std::vector<std::vector<std::string>> emitted;
    SheetRows rows(cols, [&](const SheetRow& r) -> Status {
        emitted.push_back(texts(r));
        return {};
    });
    auto rec = [](const char* date, std::int64_t period, std::int64_t status, const char* label,
                  std::int64_t minutes) {
        return RecordedCell{date, period, status, label, minutes};
    };
    // Student 1: period 0 and period 1 on the 7th (the period-1 record,
    // fed last, is the cell, and counts once); a status 9 with its stored
    // label shows but is counted in no column; a record on a day that is
    // not a column is ignored.
    ASSERT_TRUE(
        rows.feed({1, "SV01", "Nguyễn Văn An", rec("2026-09-07", 0, 0, "Nghỉ không phép", 5)}));
    ASSERT_TRUE(
        rows.feed({1, "SV01", "Nguyễn Văn An", rec("2026-09-07", 1, 4, "Đi học đầy đủ", 110)}));
    ASSERT_TRUE(
        rows.feed({1, "SV01", "Nguyễn Văn An", rec("2026-09-07", 2, 9, "Nghỉ không phép", 7)}));
    ASSERT_TRUE(
        rows.feed({1, "SV01", "Nguyễn Văn An", rec("2026-09-09", 1, 1, "Nghỉ có phép", 50)}));
    EXPECT_TRUE(emitted.empty()) << "a row is emitted only once the student is complete";
    // Student 2: no record at all (the join gives one row without one).
    ASSERT_TRUE(rows.feed({2, "SV02", "Trần Thị Bình", std::nullopt}));
    ASSERT_EQ(emitted.size(), 1u);
    // Student 3: a teacher's label as stored, even if it is not the table's.
    ASSERT_TRUE(rows.feed({3, "SV03", "Lê Hoàng", rec("2026-09-08", 1, 1, "Có giấy phép", 0)}));
    ASSERT_TRUE(rows.feed({3, "SV03", "Lê Hoàng", rec("2026-09-07", 2, 3, "Đi học muộn", 30)}));
    ASSERT_TRUE(rows.finish());
    ASSERT_TRUE(rows.finish()) << "finishing twice emits nothing more";

    std::vector<std::vector<std::string>> want{
        {"SV01", "Nguyễn Văn An", "Đi học đầy đủ", "Nghỉ không phép", "", "0", "0", "0", "0", "1",
         "117"},
        {"SV02", "Trần Thị Bình", "", "", "", "0", "0", "0", "0", "0", "0"},
        {"SV03", "Lê Hoàng", "", "Đi học muộn", "Có giấy phép", "0", "1", "0", "1", "0", "30"},
    };
    EXPECT_EQ(emitted, want);
}

TEST(AttendanceSheet, AFailedWriteStopsTheWalk) {
    std::vector<SheetColumn> cols{{"2026-09-07", 1}};
    int calls = 0;
    SheetRows rows(cols, [&](const SheetRow&) -> Status {
        ++calls;
        return make_error("disk full");
    });
    ASSERT_TRUE(rows.feed({1, "A", "a", std::nullopt}));
    auto st = rows.feed({2, "B", "b", std::nullopt});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "disk full");
    EXPECT_EQ(calls, 1);
}

TEST(AttendanceSheet, CsvFieldsQuoteAndGuard) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"Nguyễn Văn An", "Nguyễn Văn An"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        // Formula starters get an apostrophe; one in the middle does not.
        {"=1+2", "'=1+2"},
        {"+84 912", "'+84 912"},
        {"-5", "'-5"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"a=b", "a=b"},
        {"'quoted", "'quoted"},
    };
    for (auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;

    EXPECT_EQ(csv_line({std::string("SV,01"), std::int64_t{-3}, std::string("=x")}),
              "\"SV,01\",-3,'=x\r\n")
        << "numbers are written as they are";
}

TEST(AttendanceSheet, FileNames) {
    auto r = range("2026-09-01", "2026-12-31");
    EXPECT_EQ(export_file_name("IT01.K65", 5, r, SheetFormat::csv),
              "IT01.K65_2026-09-01_2026-12-31.csv");
    EXPECT_EQ(export_file_name("Tin học 1", 5, r, SheetFormat::xlsx),
              "Tin học 1_2026-09-01_2026-12-31.xlsx");
    EXPECT_EQ(export_file_name("../a/b\\c\n", 5, r, SheetFormat::csv),
              ".._a_b_c__2026-09-01_2026-12-31.csv");
    EXPECT_EQ(export_file_name("", -42, r, SheetFormat::csv), "-42_2026-09-01_2026-12-31.csv");
}

class SheetWriters : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = temp_dir("sheet-writers"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A header, a row with a formula-like name and a long one, and counts.
    static void write_rows(SheetWriter& w) {
        ASSERT_TRUE(w.write({std::string("Mã sinh viên"), std::string("Họ và tên"),
                             std::string("07/09 P1"), std::string("Đi học đầy đủ")}));
        ASSERT_TRUE(w.write({std::string("SV01"), std::string("=cmd|' /C calc'!A0"),
                             std::string(""), std::int64_t{0}}));
        ASSERT_TRUE(w.write({std::string("SV02"), std::string(200, 'x'),
                             std::string("Đi học đầy đủ"), std::int64_t{12}}));
        ASSERT_TRUE(w.close());
    }
    std::filesystem::path dir_;
};

TEST_F(SheetWriters, CsvHasTheMarkAndCrlfRecords) {
    auto file = dir_ / "a.csv";
    auto w = open_csv_writer(file);
    ASSERT_TRUE(w) << w.error().message;
    write_rows(**w);
    auto bytes = slurp(file);
    ASSERT_EQ(bytes.substr(0, 3), kUtf8Bom);
    auto table = parse_csv(bytes.substr(3));
    Table want{{"Mã sinh viên", "Họ và tên", "07/09 P1", "Đi học đầy đủ"},
               {"SV01", "'=cmd|' /C calc'!A0", "", "0"},
               {"SV02", std::string(200, 'x'), "Đi học đầy đủ", "12"}};
    EXPECT_EQ(table, want);
}

TEST_F(SheetWriters, XlsxFreezesTheHeadAndFitsWidths) {
    auto file = dir_ / "a.xlsx";
    auto w = open_xlsx_writer(file);
    ASSERT_TRUE(w) << w.error().message;
    write_rows(**w);
    auto sheet = read_first_worksheet(slurp(file));
    // Text cells in a workbook are never formulas, so they are kept as is.
    Table want{{"Mã sinh viên", "Họ và tên", "07/09 P1", "Đi học đầy đủ"},
               {"SV01", "=cmd|' /C calc'!A0", "", "0"},
               {"SV02", std::string(200, 'x'), "Đi học đầy đủ", "12"}};
    EXPECT_EQ(sheet.cells, want);
    EXPECT_EQ(sheet.frozen_top_left, "C2") << sheet.xml.substr(0, 600);
    ASSERT_EQ(sheet.widths.size(), 4u) << sheet.xml.substr(0, 600);
    // "Mã sinh viên" is 12 characters (not its 14 bytes); the long name is
    // capped; the short date header still gets the minimum.
    EXPECT_NEAR(sheet.widths[0], 14, 1);
    EXPECT_NEAR(sheet.widths[1], 60, 1);
    EXPECT_NEAR(sheet.widths[2], 15, 1);
    EXPECT_NEAR(sheet.widths[3], 15, 1);
    EXPECT_EQ(sheet.xml.find("<f>"), std::string::npos) << "no formula cells";
}

TEST_F(SheetWriters, AnUnwritableFileIsAnError) {
    EXPECT_FALSE(open_csv_writer(dir_ / "missing" / "a.csv"));
    // The workbook is created only when it is closed: the failure may show
    // at any step, but it shows.
    auto w = open_xlsx_writer(dir_ / "missing" / "a.xlsx");
    bool failed = !w || !(*w)->write({std::string("x")}) || !(*w)->close();
    EXPECT_TRUE(failed);
}

}  // namespace
