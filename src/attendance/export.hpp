// A class's attendance over a range of dates as one sheet: a row per member
// student, a column per taught or recorded (date, period), then the count of
// each status and the online minutes. Recorded statuses are written as they
// are stored; nothing is recomputed here.
//
// The pure part (range, columns, rows, CSV text, file name) is plain
// functions of values; write_class_sheet() reads the database and hands the
// rows to a SheetWriter one at a time, so memory holds one row.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "attendance/rules.hpp"
#include "core/result.hpp"
#include "db/database.hpp"

namespace tavrin::attendance {

// --- The request ---------------------------------------------------------

// The longest range one export covers (a leap year, both ends included).
inline constexpr int kMaxExportDays = 366;

enum class SheetFormat { csv, xlsx };

struct ExportRange {
    Date from, to;
    int days = 0;  // both ends included
};
struct ExportQuery {
    ExportRange range;
    SheetFormat format = SheetFormat::csv;
};
enum class ExportRefusal { bad_date, reversed, too_long, bad_format };
// `from` and `to` are YYYY-MM-DD dates, both included; `format` is "csv"
// (also when empty) or "xlsx".
std::variant<ExportQuery, ExportRefusal> read_export_query(std::string_view from,
                                                           std::string_view to,
                                                           std::string_view format);

std::string date_text(const Date& d);  // YYYY-MM-DD

// --- Columns -------------------------------------------------------------

struct SheetColumn {
    std::string date;  // YYYY-MM-DD
    std::int64_t period = 1;
    auto operator<=>(const SheetColumn&) const = default;
};
struct WeeklySlot {
    std::int64_t day_of_week = 0;  // Monday 0 .. Sunday 6
    std::int64_t period = 0;
};
// Every (date, period) of the range that the timetable teaches or that has a
// record, in date and period order, each once. A period below 1 counts as 1;
// recorded pairs outside the range are left out.
std::vector<SheetColumn> sheet_columns(const ExportRange& range,
                                       const std::vector<WeeklySlot>& slots,
                                       const std::vector<SheetColumn>& recorded);

// "dd/MM P<period>".
std::string column_header(const SheetColumn& c);

// --- Rows ----------------------------------------------------------------

// Text, or a number (a count or minutes).
using SheetCell = std::variant<std::string, std::int64_t>;
using SheetRow = std::vector<SheetCell>;

inline constexpr std::string_view kCodeHeader = "Mã sinh viên";
inline constexpr std::string_view kNameHeader = "Họ và tên";
inline constexpr std::string_view kMinutesHeader = "Tổng số phút trực tuyến";
// Statuses that get a count column: 0 to 4, in code order.
inline constexpr std::array<std::int64_t, 5> kCountedStatuses{kAbsent, kExcused, kHalfAbsent, kLate,
                                                              kPresent};

// Code, name, one header per column, the status labels, the minutes.
SheetRow header_row(const std::vector<SheetColumn>& columns);

// One stored attendance record of the student being assembled.
struct RecordedCell {
    std::string date;
    std::int64_t period = 0;
    std::int64_t status = 0;
    std::string label;
    std::int64_t online_minutes = 0;
};

// Assembles one student's row from the records, fed in (date, period)
// order. A record of period 0 lands in period 1; when both exist, the one
// fed last (period 1) is the cell. The counts and minutes cover the cells,
// so a record replaced that way counts once.
class StudentRow {
  public:
    explicit StudentRow(const std::vector<SheetColumn>& columns);
    void start(std::string code, std::string name);
    // A record whose (date, period) is not a column is ignored.
    void add(const RecordedCell& r);
    SheetRow finish() const;

  private:
    struct Slot {
        bool filled = false;
        std::int64_t status = 0;
        std::string label;
        std::int64_t minutes = 0;
    };
    const std::vector<SheetColumn>& columns_;
    std::string code_, name_;
    std::vector<Slot> slots_;
};

// Groups rows of (student, optional record), ordered by student and then
// by date and period, into one sheet row per student, handing each to
// `emit` as soon as the next student starts.
struct JoinedRow {
    std::int64_t student_rk_id = 0;
    std::string code, name;
    std::optional<RecordedCell> record;
};
class SheetRows {
  public:
    using Emit = std::function<Status(const SheetRow&)>;
    SheetRows(const std::vector<SheetColumn>& columns, Emit emit);
    Status feed(const JoinedRow& r);
    // Emits the last student's row.
    Status finish();

  private:
    StudentRow row_;
    Emit emit_;
    std::optional<std::int64_t> current_;
};

// --- Files ---------------------------------------------------------------

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// A CSV field: text that a spreadsheet would take for a formula (starting
// with = + - @, tab or CR) gets a leading apostrophe; then RFC 4180 quoting
// when it holds a comma, a quote, CR or LF.
std::string csv_field(std::string_view text);
// The fields joined by commas, ended by CRLF.
std::string csv_line(const SheetRow& row);

// "<class code>_<from>_<to>.<csv|xlsx>"; characters that a file name cannot
// carry (path separators, control bytes) become "_", and a class without
// code is named by its identifier.
std::string export_file_name(std::string_view class_code, std::int64_t class_rk_id,
                             const ExportRange& range, SheetFormat format);

std::string_view content_type(SheetFormat format);

// Where the rows go: a CSV or XLSX file written a row at a time.
class SheetWriter {
  public:
    virtual ~SheetWriter() = default;
    virtual Status write(const SheetRow& row) = 0;
    // Completes the file; nothing may be written afterwards.
    virtual Status close() = 0;
};
Result<std::unique_ptr<SheetWriter>> open_csv_writer(const std::filesystem::path& file);
// Header row and first two columns frozen; widths fitted to the longest
// cell of each column when the file is closed.
Result<std::unique_ptr<SheetWriter>> open_xlsx_writer(const std::filesystem::path& file);

// --- The database --------------------------------------------------------

// Writes the class's sheet for the range: the header, then one row per
// member student with a students row, by student code. Student and record
// rows are read as one stream ordered by student, never held whole.
Status write_class_sheet(db::Database& db, std::int64_t class_rk_id, const ExportRange& range,
                         SheetWriter& out);

}  // namespace tavrin::attendance
