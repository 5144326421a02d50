#include "core/time.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tavrin {

using namespace std::chrono;

Time now() {
    return time_point_cast<microseconds>(system_clock::now());
}

// Halves round away from zero, like the clocks of most other systems.
Time round_ms(Time t) {
    auto us = t.time_since_epoch().count();
    auto ms = us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000);
    return Time{microseconds{ms * 1000}};
}

namespace {

// Floor division so that instants before 1970 split correctly.
void split(Time t, std::time_t& secs, int& micros) {
    auto us = t.time_since_epoch().count();
    auto s = us / 1000000;
    auto r = us % 1000000;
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
    tm.tm_year = lt.year - 1900;
    tm.tm_mon = lt.month - 1;
    tm.tm_mday = lt.day;
    tm.tm_hour = lt.hour;
    tm.tm_min = lt.minute;
    tm.tm_sec = lt.second;
    tm.tm_isdst = -1;
    std::time_t secs = mktime(&tm);
    return Time{seconds{secs}} + microseconds{lt.microsecond};
}

void pin_local_time_zone() {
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
    if (micros != 0) {
        char frac[8];
        std::snprintf(frac, sizeof frac, "%06d", micros);
        std::string f(frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        out += buf;
    }
    return out;
}

std::optional<Time> parse_rfc3339(std::string_view s) {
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
    int Y, M, D, h, m, sec;
    if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
        !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
        s[13] != ':' || !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
        return std::nullopt;
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
    size_t pos = 19;
    long long micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int nd = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (nd < 6) micros = micros * 10 + (s[pos] - '0');
            ++nd;
            ++pos;
        }
        if (nd == 0) return std::nullopt;
        for (int i = nd; i < 6; ++i) micros *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    long offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(pos + 4, 2, om))
            return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    auto days = sys_days{year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)}};
    if (!(year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)}).ok())
        return std::nullopt;
    Time t = time_point_cast<microseconds>(days) + hours{h} + minutes{m} + seconds{sec} +
             microseconds{micros} - seconds{offset};
    return t;
}

}  // namespace tavrin
