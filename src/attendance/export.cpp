/*
 * Turns a class's attendance over a date range into a sheet with one row per student and one
 * column per lesson. The request is checked first; then the columns are fixed from the weekly
 * schedule and the recorded lessons, and the header is written. After that the joined rows stream
 * from the database through SheetRows, which gathers one student at a time in a StudentRow and
 * hands each finished row to the writer. The sorted column list ties the steps together: header
 * cells and student cells share its indexes.
 */
#include "attendance/export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "db/value.hpp"

namespace tavrin::attendance {

namespace {

namespace chr = std::chrono;

// Day numbers can be subtracted and stepped across month and year ends. The date must be a real
// one, as parse_date is relied on to ensure for requests.
chr::sys_days to_days(const Date& d) {
    return chr::sys_days(chr::year(d.year) / chr::month(static_cast<unsigned>(d.month)) /
                         chr::day(static_cast<unsigned>(d.day)));
}

Date from_days(chr::sys_days t) {
    chr::year_month_day ymd(t);
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Spreadsheets may evaluate a cell that begins with one of these characters as a formula instead
// of showing it as text.
bool needs_guard(char first) {
    return first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
           first == '\r';
}

// Refuses control characters and those Windows forbids in file names. The cast matters where char
// is signed: bytes of UTF-8 letters would be negative and fail the first test.
bool fits_file_name(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != '/' && c != '\\' && c != ':' && c != '*' && c != '?' &&
           c != '"' && c != '<' && c != '>' && c != '|';
}

}  // namespace

// Zero padding makes text order equal date order, which the range checks here and in the queries
// depend on.
std::string date_text(const Date& d) {
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::variant<ExportQuery, ExportRefusal> read_export_query(std::string_view from,
                                                           std::string_view to,
                                                           std::string_view format) {
    ExportQuery q;
    if (format.empty() || format == "csv") {
        q.format = SheetFormat::csv;
    } else if (format == "xlsx") {
        q.format = SheetFormat::xlsx;
    } else {
        return ExportRefusal::bad_format;
    }
    auto a = parse_date(from);
    auto b = parse_date(to);
    if (!a || !b) return ExportRefusal::bad_date;
    auto first = to_days(*a), last = to_days(*b);
    if (first > last) return ExportRefusal::reversed;
    // Both ends count, so a range from a day to itself is 1 day, and 1 March to 31 March is 31.
    auto days = (last - first).count() + 1;
    if (days > kMaxExportDays) return ExportRefusal::too_long;
    q.range = {*a, *b, static_cast<int>(days)};
    return q;
}

// Merges planned and recorded lessons. One weekly slot over a 14-day range gives two columns, even
// with nothing recorded; a record whose slot has left the schedule still gets its column.
std::vector<SheetColumn> sheet_columns(const ExportRange& range,
                                       const std::vector<WeeklySlot>& slots,
                                       const std::vector<SheetColumn>& recorded) {
    std::vector<SheetColumn> out;
    const auto first = to_days(range.from), last = to_days(range.to);
    for (auto day = first; day <= last; day += chr::days(1)) {
        const Date d = from_days(day);
        const std::int64_t weekday = weekday_of(d.year, d.month, d.day);
        std::string date;
        for (auto& s : slots) {
            if (s.day_of_week != weekday) continue;
            if (date.empty()) date = date_text(d);
            out.push_back({date, shown_period(s.period)});
        }
    }
    const std::string from_text = date_text(range.from), to_text = date_text(range.to);
    for (auto& r : recorded) {
        // Dates are compared as text: both sides are YYYY-MM-DD.
        if (r.date < from_text || r.date > to_text) continue;
        // Both sources pass the period through shown_period, so a planned lesson and its record
        // become equal and collapse into one column.
        out.push_back({r.date, shown_period(r.period)});
    }
    // std::unique drops only neighbouring equals, so the sort must come first. StudentRow::add
    // also needs this order for its binary search.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// 2024-03-05 with period 2 becomes "05/03 P2".
std::string column_header(const SheetColumn& c) {
    // The stored date is YYYY-MM-DD; a text of another shape is shown whole.
    if (c.date.size() == 10)
        return fmt::format("{}/{} P{}", c.date.substr(8, 2), c.date.substr(5, 2), c.period);
    return fmt::format("{} P{}", c.date, c.period);
}

// The cell order must match StudentRow::finish: code, name, lessons, status counts, minutes. The 3
// in the reserve is code, name and minutes.
SheetRow header_row(const std::vector<SheetColumn>& columns) {
    SheetRow row;
    row.reserve(columns.size() + 3 + kCountedStatuses.size());
    row.emplace_back(std::string(kCodeHeader));
    row.emplace_back(std::string(kNameHeader));
    for (auto& c : columns) row.emplace_back(column_header(c));
    for (auto status : kCountedStatuses)
        row.emplace_back(std::string(AttendanceStatusLabel(status)));
    row.emplace_back(std::string(kMinutesHeader));
    return row;
}

StudentRow::StudentRow(const std::vector<SheetColumn>& columns)
    : columns_(columns), slots_(columns.size()) {}

// The object is reused for each student, so every slot is cleared; otherwise the previous
// student's cells would show through.
void StudentRow::start(std::string code, std::string name) {
    code_ = std::move(code);
    name_ = std::move(name);
    for (auto& s : slots_) s = Slot{};
}

// A record without a matching column is dropped, which can happen when it is stored after the
// column list was read. A second record for the same column replaces the first.
void StudentRow::add(const RecordedCell& r) {
    const SheetColumn key{r.date, shown_period(r.period)};
    auto it = std::lower_bound(columns_.begin(), columns_.end(), key);
    if (it == columns_.end() || *it != key) return;
    auto& slot = slots_[static_cast<std::size_t>(it - columns_.begin())];
    slot = {true, r.status, r.label, r.online_minutes};
}

SheetRow StudentRow::finish() const {
    SheetRow row;
    row.reserve(columns_.size() + 3 + kCountedStatuses.size());
    row.emplace_back(code_);
    row.emplace_back(name_);
    std::array<std::int64_t, kCountedStatuses.size()> counts{};
    std::int64_t minutes = 0;
    for (auto& s : slots_) {
        row.emplace_back(s.filled ? s.label : std::string());
        // An empty cell keeps later cells under their headers but adds to no total.
        if (!s.filled) continue;
        minutes += s.minutes;
        // Counting goes by status, not label. A status outside kCountedStatuses still shows its
        // label and adds its minutes.
        for (std::size_t i = 0; i < kCountedStatuses.size(); ++i)
            if (s.status == kCountedStatuses[i]) ++counts[i];
    }
    for (auto n : counts) row.emplace_back(n);
    row.emplace_back(minutes);
    return row;
}

SheetRows::SheetRows(const std::vector<SheetColumn>& columns, Emit emit)
    : row_(columns), emit_(std::move(emit)) {}

// Needs all rows of a student in succession, since a change of id is what ends a row. For rows A,
// A, B, student A is emitted when B arrives, and B waits for finish().
Status SheetRows::feed(const JoinedRow& r) {
    if (current_ != r.student_rk_id) {
        if (current_)
            if (auto st = emit_(row_.finish()); !st) return st;
        current_ = r.student_rk_id;
        row_.start(r.code, r.name);
    }
    if (r.record) row_.add(*r.record);
    return {};
}

Status SheetRows::finish() {
    if (!current_) return {};
    // Cleared before emitting, so a second call writes nothing. With no rows fed there is nothing
    // to emit either.
    current_.reset();
    return emit_(row_.finish());
}

// The apostrophe goes in before quoting, so it ends up inside the quotes: =1,2 becomes "'=1,2".
// Inner quotes are doubled, so a"b becomes "a""b".
std::string csv_field(std::string_view text) {
    std::string v;
    v.reserve(text.size() + 3);
    if (!text.empty() && needs_guard(text.front())) v += '\'';
    v += text;
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string quoted = "\"";
    for (char c : v) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string csv_line(const SheetRow& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) line += ',';
        if (auto* text = std::get_if<std::string>(&row[i])) {
            line += csv_field(*text);
        } else {
            // Numbers skip csv_field, so a minus sign gets no apostrophe and the cell stays
            // numeric.
            line += std::to_string(std::get<std::int64_t>(row[i]));
        }
    }
    line += "\r\n";
    return line;
}

std::string export_file_name(std::string_view class_code, std::int64_t class_rk_id,
                             const ExportRange& range, SheetFormat format) {
    std::string name;
    // Replaced byte by byte: A/B:1 becomes A_B_1. An empty code falls back to the class id.
    for (char c : class_code) name += fits_file_name(c) ? c : '_';
    if (name.empty()) name = std::to_string(class_rk_id);
    return fmt::format("{}_{}_{}.{}", name, date_text(range.from), date_text(range.to),
                       format == SheetFormat::xlsx ? "xlsx" : "csv");
}

std::string_view content_type(SheetFormat format) {
    return format == SheetFormat::xlsx
               ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
               : "text/csv; charset=utf-8";
}

// Both column queries finish before the first write, so their failure leaves the writer untouched.
// Later failures return with part of the sheet written and close() not called.
Status write_class_sheet(db::Database& db, std::int64_t class_rk_id, const ExportRange& range,
                         SheetWriter& out) {
    const std::string from = date_text(range.from), to = date_text(range.to);

    // The column list is the one thing held for the whole export: at most
    // a few slots a day over the range.
    auto slot_rows =
        db.query("SELECT DISTINCT day_of_week, period FROM class_schedules WHERE class_rk_id = ?",
                 {class_rk_id});
    if (!slot_rows) return slot_rows.error();
    std::vector<WeeklySlot> slots;
    for (auto& r : slot_rows->rows) slots.push_back({db::as_int(r[0]), db::as_int(r[1])});
    auto recorded_rows = db.query(
        "SELECT DISTINCT session_date, period FROM attendance_results WHERE class_rk_id = ? AND "
        "session_date BETWEEN ? AND ?",
        {class_rk_id, from, to});
    if (!recorded_rows) return recorded_rows.error();
    std::vector<SheetColumn> recorded;
    for (auto& r : recorded_rows->rows) recorded.push_back({db::as_string(r[0]), db::as_int(r[1])});
    const auto columns = sheet_columns(range, slots, recorded);
    recorded.clear();

    if (auto st = out.write(header_row(columns)); !st) return st;
    SheetRows rows(columns, [&out](const SheetRow& row) { return out.write(row); });
    // Members and their records in one stream, each student's records
    // together: the database orders them, and the walk keeps one row.
    auto walked = db.each_row(
        "SELECT s.rk_id, s.student_code, s.full_name, a.session_date, a.period, a.status, "
        "a.status_label, a.online_minutes FROM class_students cs "
        "JOIN students s ON s.rk_id = cs.student_rk_id "
        "LEFT JOIN attendance_results a ON a.class_rk_id = cs.class_rk_id AND "
        "a.student_rk_id = cs.student_rk_id AND a.session_date BETWEEN ? AND ? "
        "WHERE cs.class_rk_id = ? "
        "ORDER BY s.student_code, s.rk_id, a.session_date, a.period",
        {from, to, class_rk_id}, [&rows](const std::vector<db::Value>& r) -> Status {
            // Ordering by rk_id after student_code keeps students who share a code apart, as
            // feed() requires.
            JoinedRow j{db::as_int(r[0]), db::as_string(r[1]), db::as_string(r[2]), std::nullopt};
            // A null date marks a member without records in the range. The date condition sits in
            // the join, not in WHERE, so such members still get a row.
            if (!db::is_null(r[3]))
                j.record = RecordedCell{db::as_string(r[3]), db::as_int(r[4]), db::as_int(r[5]),
                                        db::as_string(r[6]), db::as_int(r[7])};
            return rows.feed(j);
        });
    // Returns before finish(), so a student whose records were cut off is not written as complete.
    if (!walked) return walked;
    // No further id follows the last student, so this call emits that row.
    if (auto st = rows.finish(); !st) return st;
    return out.close();
}

}  // namespace tavrin::attendance
