/*
 * Converts between UTC instants, local broken-down time and text, and does the calendar arithmetic
 * for timetables. Instants pass through split and localtime_r on the way to local fields, and
 * from_local goes back through mktime, so both directions depend on the process's time zone.
 * parse_rfc3339 does not: it takes the offset from the text. Date and timestamp readers return
 * nullopt for bad input, while the timetable readers give 0 for what they cannot read.
 */
#include "core/time.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/text.hpp"

namespace tavrin {

using namespace std::chrono;

Time now() {
    return time_point_cast<microseconds>(system_clock::now());
}

// Halves round away from zero, like the clocks of most other systems.
Time round_ms(Time t) {
    auto us = t.time_since_epoch().count();
    // Integer division drops the fraction toward zero, so a negative count is rounded as its
    // positive twin and negated: 1500 us gives 2 ms and -1500 us gives -2 ms.
    auto ms = us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000);
    return Time{microseconds{ms * 1000}};
}

namespace {

// Floor division so that instants before 1970 split correctly.
void split(Time t, std::time_t& secs, int& micros) {
    auto us = t.time_since_epoch().count();
    auto s = us / 1000000;
    auto r = us % 1000000;
    // The remainder takes the sign of the dividend. For -1 us the division gives 0 and -1, which
    // becomes second -1 and 999999 us, so micros stays within 0 to 999999.
    if (r < 0) {
        r += 1000000;
        --s;
    }
    secs = static_cast<std::time_t>(s);
    micros = static_cast<int>(r);
}

}  // namespace

LocalTime to_local(Time t) {
    std::time_t secs;
    int micros;
    split(t, secs, micros);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros};
}

Time from_local(const LocalTime& lt) {
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0; to_local applies the same shifts the
    // other way.
    tm.tm_year = lt.year - 1900;
    tm.tm_mon = lt.month - 1;
    tm.tm_mday = lt.day;
    tm.tm_hour = lt.hour;
    tm.tm_min = lt.minute;
    tm.tm_sec = lt.second;
    // A negative value makes mktime work out for itself whether daylight saving time applies on
    // that date.
    tm.tm_isdst = -1;
    std::time_t secs = mktime(&tm);
    // struct tm has no fraction of a second, so the microseconds are added after the conversion.
    return Time{seconds{secs}} + microseconds{lt.microsecond};
}

void pin_local_time_zone() {
    // A TZ that is set, even to an empty string, is left alone.
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
}

std::string local_date(Time t) {
    auto lt = to_local(t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.year, lt.month, lt.day);
    return buf;
}

std::string format_rfc3339(Time t) {
    std::time_t secs;
    int micros;
    split(t, secs, micros);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, static_cast<size_t>(n));
    // The fraction is padded to six digits before its zeros are trimmed: 120000 us becomes
    // "120000" and then ".12", while 5 us stays ".000005".
    if (micros != 0) {
        char frac[8];
        std::snprintf(frac, sizeof frac, "%06d", micros);
        std::string f(frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    // Seconds east of UTC for this very instant, so daylight saving time is included: 25200 is
    // written as "+07:00".
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        // The sign is already taken, so hours and minutes are split from a positive number: -12600
        // gives "-03:30".
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        out += buf;
    }
    return out;
}

std::optional<Time> parse_rfc3339(std::string_view s) {
    // Reads exactly n digits at pos, and fails without touching out when the text is too short or
    // holds something else.
    auto digits = [&](size_t pos, size_t n, int& out) {
        if (pos + n > s.size()) return false;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        return true;
    };
    int y, mo, d, h, m, sec;
    // The length test stands before the first direct index, so the separators up to position 18
    // can be read without further checks.
    if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
        !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
        s[13] != ':' || !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
        return std::nullopt;
    // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
    // 00:00:00 of the next day. The day is only checked roughly here; the length of the month is
    // tested further down.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
    size_t pos = 19;
    long long micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int nd = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the sixth are checked and counted but dropped, not rounded.
            if (nd < 6) micros = micros * 10 + (s[pos] - '0');
            ++nd;
            ++pos;
        }
        if (nd == 0) return std::nullopt;
        // Scales a short fraction to microseconds: ".5" reads as 5 and becomes 500000.
        for (int i = nd; i < 6; ++i) micros *= 10;
    }
    // The zone is required; a time without "Z" or an offset is refused.
    if (pos >= s.size()) return std::nullopt;
    long offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(pos + 4, 2, om))
            return std::nullopt;
        // The offset has a fixed width of six characters, such as "+07:00".
        offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    auto days =
        sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
    // A day such as 30 February converts above by running into the next month, so the date has to
    // be refused here.
    if (!(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}).ok())
        return std::nullopt;
    // The offset is subtracted to reach UTC: 08:00 at +07:00 is 01:00 UTC.
    Time t = time_point_cast<microseconds>(days) + hours{h} + minutes{m} + seconds{sec} +
             microseconds{micros} - seconds{offset};
    return t;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, so that a leap day is the last
    // day of its year and shifts no later month.
    y -= m <= 2;
    // The calendar repeats every 400 years, or 146097 days. Taking 399 from a negative year makes
    // the division round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 1 March of year 0 to 1970-01-01, which makes that date day
    // 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table, so callers must have checked that it is 1 to 12.
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A piece of a timetable time; 0 when it is not a whole signed number. The
// most negative value has no positive twin and has always read as 0.
std::int64_t time_piece(std::string_view s) {
    auto v = parse_int64(s);
    return v && *v != std::numeric_limits<std::int64_t>::min() ? *v : 0;
}

// hours * 60 + minutes without overflow: absurd texts read as 0.
std::int64_t minutes_of(std::int64_t h, std::int64_t m) {
    std::int64_t out;
    if (__builtin_mul_overflow(h, 60, &out) || __builtin_add_overflow(out, m, &out)) return 0;
    return out;
}

}  // namespace

int weekday_of(int year, int month, int day) {
    // 1970-01-01 was a Thursday (3 when Monday is 0).
    auto days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The second modulo keeps days before 1970 in range: 1969-12-28 is day -4, giving -1, then 6,
    // a Sunday.
    return static_cast<int>(((days + 3) % 7 + 7) % 7);
}

int scheduleDayIndex(const LocalTime& t) {
    return weekday_of(t.year, t.month, t.day);
}

int scheduleDayIndex(Time t) {
    return scheduleDayIndex(to_local(t));
}

int minute_of_day(Time t) {
    auto lt = to_local(t);
    return lt.hour * 60 + lt.minute;
}

std::optional<Date> parse_date(std::string_view s) {
    // The exact length makes the fixed positions read below valid.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    auto num = [&](std::size_t pos, std::size_t n) {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
        return v;
    };
    Date d{num(0, 4), num(5, 2), num(8, 2)};
    // The month is tested first because days_in_month uses it as an index.
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month))
        return std::nullopt;
    return d;
}

std::int64_t parseTimeMinutes(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return 0;
    // Hours and minutes are not limited to a clock's range: "08:30" gives 510, "25:00" gives 1500
    // and "x:30" gives 30.
    return minutes_of(time_piece(text.substr(0, colon)), time_piece(text.substr(colon + 1)));
}

int parseHM(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return 0;
    auto rest = text.substr(colon + 1);
    // Without a second colon find returns npos and the whole rest is taken.
    auto minutes = rest.substr(0, rest.find(':'));
    return scan_int(text.substr(0, colon)) * 60 + scan_int(minutes);
}

}  // namespace tavrin
