/*
 * Reads the user id out of a portal token and turns status codes, shift times and dates into forms
 * the program can use. The functions keep no state between calls and do not call one another.
 * Token claims go through the strict JSON reader, so a claim of the wrong type is reported as an
 * error, while a malformed date just gives an empty optional.
 */
#include "portal/qldt.hpp"

#include <boost/json/object.hpp>

#include <vector>

#include "auth/base64.hpp"
#include "core/time.hpp"
#include "portal/strict_json.hpp"

namespace tavrin::portal {

namespace json = boost::json;

Result<std::int64_t> ParseUserIDFromToken(std::string_view token) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto dot = token.find('.', start);
        // With no further dot the count is npos, which takes the rest of the text; a token without
        // dots thus gives one piece and is refused below.
        pieces.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() < 2) return make_error("invalid jwt");
    auto payload = auth::base64url_decode(pieces[1]);
    if (!payload) return payload.error();
    auto parsed = strict::parse(*payload);
    if (!parsed) return parsed.error();
    std::int64_t id = 0;
    strict::Reader r;
    r.read_object(*parsed, id, "claims", [&r](const json::object& o, std::int64_t& id) {
        r.key(o, "id", id, "claims.id");
    });
    // Must come before the zero test: a mismatch also leaves id at 0, and its message says more. A
    // missing or null claim reaches the zero test instead.
    if (r.error()) return make_error(*r.error());
    if (id == 0) return make_error("token missing user id");
    return id;
}

std::string_view AttendanceStatusLabel(std::int64_t status) {
    switch (status) {
        case 1:
            return "Nghỉ có phép";
        case 2:
            return "Nghỉ nửa buổi";
        case 3:
            return "Đi học muộn";
        case 4:
            return "Đi học đầy đủ";
        default:
            return "Nghỉ không phép";
    }
}

// Times are not wrapped at midnight: "22:00" to "01:00" gives 60 - 1320 = -1260.
int ShiftDurationMinutes(std::string_view start, std::string_view end) {
    return parseHM(end) - parseHM(start);
}

std::string NowDateVN() {
    return local_date(now());
}

std::optional<Time> ParsePortalDate(std::string_view t) {
    auto digit = [&t](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    // The length is tested first, since the fixed positions read here and below exist only in a
    // ten-character text.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!digit(i)) return std::nullopt;
    auto num = [&t](std::size_t from, std::size_t n) {
        int v = 0;
        for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (t[i] - '0');
        return v;
    };
    int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    // The month has to be in range before it indexes kDays.
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024-02-29 passes, as 2024 divides by 4 and not by 100; 1900-02-29 fails, as 1900 divides by
    // 100 but not by 400.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > last) return std::nullopt;
    return from_local(LocalTime{year, month, day, 0, 0, 0, 0});
}

}  // namespace tavrin::portal
