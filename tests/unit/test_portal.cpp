// The portal's pure pieces: answer decoding and checks, token claim, labels
// and durations, avatar rules, the dashboard reader and the course merge.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "auth/base64.hpp"
#include "portal/avatar.hpp"
#include "portal/client.hpp"
#include "portal/courses.hpp"
#include "portal/qldt.hpp"
#include "portal/students.hpp"

using namespace tavrin;
using namespace tavrin::portal;
namespace json = boost::json;

namespace {

// Only the claims vary between tokens. The signature piece is the fixed text "sig", so a parse
// that succeeds here shows the claim was read, not that a signature was checked.
std::string token_with(const std::string& claims) {
    return "eyJhbGciOiJIUzI1NiJ9." + auth::base64url_encode(claims) + ".sig";
}

TEST(PortalToken, ReadsTheUserIdClaim) {
    auto id = ParseUserIDFromToken(token_with(R"({"id":4711,"name":"x"})"));
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, 4711);

    struct Case {
        std::string token;
        std::string error;  // empty: only that it fails
    };
    // A missing id, a null id and an id of 0 all give the same error, so 0 counts as no id. Text
    // in place of a number is a type error with its own message. The cases with an empty error pin
    // the failure but leave its wording free.
    const Case cases[] = {
        {"no-dots-at-all", "invalid jwt"},
        {token_with(R"({"name":"x"})"), "token missing user id"},
        {token_with(R"({"id":0})"), "token missing user id"},
        {token_with(R"({"id":null})"), "token missing user id"},
        {token_with(R"({"id":"12"})"),
         "json: cannot unmarshal string into field claims.id of type int64"},
        {token_with(R"({"id":1.5})"), ""},
        {token_with("[1]"), ""},
        {token_with("not json"), ""},
        {"a." + auth::base64url_encode(R"({"id":1})") + "=.c", ""},  // padding refused
    };
    for (auto& c : cases) {
        auto r = ParseUserIDFromToken(c.token);
        ASSERT_FALSE(r) << c.token;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().message, c.error) << c.token;
        }
    }
    // Two pieces are enough.
    EXPECT_TRUE(ParseUserIDFromToken("h." + auth::base64url_encode(R"({"id":3})")));
}

TEST(PortalHelpers, StatusLabels) {
    EXPECT_EQ(AttendanceStatusLabel(1), "Nghỉ có phép");
    EXPECT_EQ(AttendanceStatusLabel(2), "Nghỉ nửa buổi");
    EXPECT_EQ(AttendanceStatusLabel(3), "Đi học muộn");
    EXPECT_EQ(AttendanceStatusLabel(4), "Đi học đầy đủ");
    // Values on either side of 1 to 4 fall back to the label for absence without permission, so an
    // unknown status is not an error.
    for (int other : {0, 5, -1}) EXPECT_EQ(AttendanceStatusLabel(other), "Nghỉ không phép");
}

TEST(PortalHelpers, PortalDatesAreRealDays) {
    auto d = ParsePortalDate("2004-02-29");
    ASSERT_TRUE(d);
    EXPECT_EQ(local_date(*d), "2004-02-29");
    // The text must become midnight in local time. Reading it as midnight UTC would show another
    // hour here wherever the local zone is off UTC.
    EXPECT_EQ(to_local(*d).hour, 0);
    // Both the calendar and the shape are checked: 2005 is no leap year, month 13 and month 00 do
    // not exist, and an unpadded month, a two-digit year or a trailing time is refused even though
    // the day itself could be real.
    for (const char* bad : {"2005-02-29", "2004-02-30", "2004-13-01", "2004-1-01", "04-01-01",
                            "2004-01-01T00:00:00", "", "2004-00-10"})
        EXPECT_FALSE(ParsePortalDate(bad)) << bad;
    EXPECT_EQ(NowDateVN(), local_date(now()));
}

TEST(PortalAvatar, Normalize) {
    // Blanks have to go before the leading "//" is looked for, or this address would miss its
    // "https:". One slash alone, as in the cases below, marks a path and gets no scheme.
    EXPECT_EQ(NormalizeAvatarURL("  //cdn.example/a.png \t"), "https://cdn.example/a.png");
    EXPECT_EQ(NormalizeAvatarURL("   "), "");
    EXPECT_EQ(NormalizeAvatarURL("/"), "/");
    EXPECT_EQ(NormalizeAvatarURL("/a.png"), "/a.png");
    EXPECT_EQ(NormalizeAvatarURL("http://x/a.png"), "http://x/a.png");
}

TEST(PortalAvatar, PickFromMap) {
    auto pick = [](const char* text) {
        // The parsed value is kept in a local because PickAvatarFromMap receives a pointer into
        // it. The text must be a JSON object, since as_object throws on anything else.
        auto v = json::parse(text);
        return PickAvatarFromMap(&v.as_object());
    };
    EXPECT_EQ(PickAvatarFromMap(nullptr), "");
    // A value that is not text is passed over and the next key is tried. The one chosen is also
    // normalized, hence the added "https:".
    EXPECT_EQ(pick(R"({"avatar":5,"avatarUrl":"//h/x.png"})"), "https://h/x.png");
    EXPECT_EQ(pick(R"({"avatar":"  ","avatar_url":"x.png"})"), "x.png");
    // The function's own key order decides, not the order in the document: "profileImage" comes
    // first in the text, yet "avatar" wins.
    EXPECT_EQ(pick(R"({"profileImage":"p.png","avatar":"a.png"})"), "a.png");
    EXPECT_EQ(pick(R"({"photo":"p.png"})"), "");
}

TEST(PortalDecode, CoursesChecks) {
    // The HTTP status is 200 here, so the refusal comes from the statusCode inside the body.
    auto r = DecodeCoursesAnswer(200, R"({"statusCode":401,"message":"Unauthorized","data":[]})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "qldt token invalid: Unauthorized");
    // The message alone can mark the token as invalid: statusCode is 200, and "EXPIRED" is
    // recognised in capitals.
    r = DecodeCoursesAnswer(200, R"({"statusCode":200,"message":"Token EXPIRED soon"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "qldt token invalid: Token EXPIRED soon");
    // A statusCode of 500 in the body does not fail the courses call, unlike the dashboard check
    // further down, which turns the same code into an error.
    r = DecodeCoursesAnswer(200, R"({"statusCode":500,"message":"oops","data":[]})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->data.empty());
    r = DecodeCoursesAnswer(503, "down");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "qldt courses http 503: down");
    // Unknown keys such as "extra" are ignored, and a null id reads as 0. The entry with id 0
    // still stays in the decoded list; the merge and the DTO conversion are what drop such
    // entries.
    r = DecodeCoursesAnswer(
        200, R"({"data":[{"id":7,"name":"Toán","courseCode":"MA1","extra":true},{"id":null}]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), 2u);
    EXPECT_EQ(r->data[0].course_code, "MA1");
    EXPECT_EQ(r->data[1].id, 0);
    // A wrong type anywhere fails the call with the decoder's text.
    r = DecodeCoursesAnswer(200, R"({"data":[{"id":"7"}]})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "json: cannot unmarshal string into field CourseItem.id of type int64");
}

TEST(PortalDecode, StudentsDeclaredTypesBind) {
    // A statusCode of 0 is accepted as success, just as 200 is.
    auto r = DecodeStudentsAnswer(200, R"({"statusCode":0,"data":[],"total":0})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->total, 0);
    // The page field is declared as text, so the number 1 fails the whole answer although its
    // statusCode is 200 and its list is valid.
    r = DecodeStudentsAnswer(200, R"({"statusCode":200,"data":[],"page":1,"pageSize":"100"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "json: cannot unmarshal number 1 into field StudentsResponse.page of type string");
    r = DecodeStudentsAnswer(200, R"({"statusCode":403,"message":"forbidden"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "qldt statusCode 403: forbidden");
    r = DecodeStudentsAnswer(500, "boom");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "qldt students http 500: boom");
    r = DecodeStudentsAnswer(200, "[]");
    EXPECT_FALSE(r);
    r = DecodeStudentsAnswer(200, "");
    EXPECT_FALSE(r);
    r = DecodeStudentsAnswer(
        200,
        R"({"data":[{"id":1,"phone":null,"gender":2,"system":{"id":3,"name":"CQ"},"avatar":"//a/b"}]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), 1u);
    EXPECT_FALSE(r->data[0].phone);
    EXPECT_EQ(r->data[0].gender, 2);
    ASSERT_TRUE(r->data[0].system);
    EXPECT_EQ(r->data[0].system->name, "CQ");
}

TEST(PortalDecode, ClassesAndDashboard) {
    auto c = DecodeClassesAnswer(0, 502, "bad gateway");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "qldt classes/system/0 http 502: bad gateway");
    // Without a message in the body the error ends at the code, with no trailing colon.
    c = DecodeClassesAnswer(0, 200, R"({"statusCode":401,"data":[]})");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "qldt classes statusCode 401");
    c = DecodeClassesAnswer(0, 200, R"({"data":[{"id":1,"specializes":{"id":2,"name":"S"}}]})");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->data[0].specializes);
    EXPECT_FALSE(c->data[0].specializes->systems);
    // An object where the list of courses belongs is an error, not an empty list.
    c = DecodeClassesAnswer(0, 200, R"({"data":[{"id":1,"courses":{}}]})");
    EXPECT_FALSE(c);

    auto d = CheckDashboardAnswer(3, 4, 404, "nope");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "qldt classes/dashboard/3/4 http 404: nope");
    d = CheckDashboardAnswer(3, 4, 200, R"({"statusCode":500,"message":"err"})");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "qldt classes/dashboard statusCode 500: err");
    // The dashboard body is handed back byte for byte unless it carries a numeric failing
    // statusCode. Text that is not JSON, or a code written as a string, therefore passes this
    // check; broken JSON is refused later, by extractStudentsFromDashboard.
    for (const char* body :
         {"[1,2]", "not json", R"({"statusCode":"500"})", R"({"statusCode":200})"}) {
        d = CheckDashboardAnswer(3, 4, 200, body);
        ASSERT_TRUE(d) << body;
        EXPECT_EQ(*d, body);
    }
}

TEST(PortalDecode, AttendancePayloadKeyOrder) {
    AttendancePayload p;
    p.users_id = 1;
    p.courses_id = 2;
    p.period = 3;
    p.students = {{10, 4}, {11, 0}};
    p.class_id = 5;
    p.date = "2025-03-04";
    // The comparison is on the exact text, so it pins the key order, which comparing parsed
    // objects would not. The test never sets a type, so "OFFLINE" is the payload's default.
    EXPECT_EQ(
        EncodeAttendancePayload(p),
        R"({"users_id":1,"courses_id":2,"period":3,"students":[{"student_id":10,"status":4},)"
        R"({"student_id":11,"status":0}],"class_id":5,"date":"2025-03-04","type":"OFFLINE"})");
}

TEST(PortalDashboard, FindsTheListInItsSearchOrder) {
    auto ids = [](const char* body) {
        auto r = extractStudentsFromDashboard(body);
        // ASSERT_TRUE cannot be used in a lambda that returns a value, so the expectation only
        // records a failure and the test of r below guards the dereference.
        EXPECT_TRUE(r) << body;
        std::vector<std::int64_t> out;
        if (r)
            for (auto& s : *r) out.push_back(s.rk_id);
        return out;
    };
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(ids(R"({"data":[{"student":{"id":1}}]})"), V{1});
    EXPECT_EQ(ids(R"({"data":{"rows":[{"student":{"id":2}}],"items":[{"student":{"id":3}}]}})"),
              V{2});
    // The first key holding an array counts even when empty; then the top level.
    EXPECT_EQ(
        ids(R"({"data":{"students":[],"rows":[{"student":{"id":2}}]},"items":[{"student":{"id":9}}]})"),
        V{9});
    // With no list at the top level to fall back on, the empty "students" still ends the search
    // inside data: "rows" is not tried and the result is empty.
    EXPECT_EQ(ids(R"({"data":{"students":[],"rows":[{"student":{"id":2}}]}})"), V{});
    EXPECT_EQ(ids(R"({"data":"x","studentsInClass":[{"student":{"id":4}}]})"), V{4});
    // Entries that cannot be used are skipped without failing the call: an id given as text, an id
    // of 0, a bare number, an object without a student, and a student that is an array. Only id 5
    // remains.
    EXPECT_EQ(
        ids(R"([{"student":{"id":5}},{"student":{"id":"12"}},{"student":{"id":0}},7,{"x":1},{"student":[]}])"),
        V{5});
    // A fractional id is cut towards zero, not rounded, so 6.9 gives 6.
    EXPECT_EQ(ids(R"({"data":[{"student":{"id":6.9}}]})"), V{6});
    // Valid JSON that holds no list is a success with no students; text that does not parse, as
    // below, is an error.
    EXPECT_EQ(ids("42"), V{});
    EXPECT_FALSE(extractStudentsFromDashboard("{oops"));
}

TEST(PortalDashboard, ReadsStudentFields) {
    auto r = extractStudentsFromDashboard(R"({"data":[{"student":{
        "id":7,"studentCode":"SV7","fullName":"An","email":5,"phone":"",
        "dateOfBirth":"2004-02-30","gender":"m","status":null,"location":"HN",
        "avatarUrl":" //img/a.png","system":{"id":2.0,"name":3}}},
        {"student":{"id":8,"phone":"0901","dateOfBirth":"2004-02-29","system":{"id":0,"name":"x"}}}]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    auto& a = (*r)[0];
    EXPECT_EQ(a.student_code, "SV7");
    EXPECT_EQ(a.email, "");
    // Empty phone text becomes no phone here, whereas StudentRowFromDTO keeps it as empty text.
    EXPECT_FALSE(a.phone);
    EXPECT_FALSE(a.date_of_birth);
    EXPECT_EQ(a.gender, 0);
    EXPECT_EQ(a.status, "");
    EXPECT_EQ(a.location, "HN");
    EXPECT_EQ(a.avatar, "https://img/a.png");
    EXPECT_EQ(a.system_id, 2);
    // The system has a usable id, 2.0 read as 2, so its name is set, but the number 3 is not text
    // and reads as empty.
    EXPECT_EQ(a.system_name, "");
    auto& b = (*r)[1];
    EXPECT_EQ(b.phone, "0901");
    EXPECT_TRUE(b.date_of_birth);
    EXPECT_FALSE(b.gender);
    EXPECT_FALSE(b.avatar);
    // A system with id 0 counts as no system, so its name "x" is dropped along with the id.
    EXPECT_FALSE(b.system_id);
    EXPECT_FALSE(b.system_name);
}

TEST(PortalStudents, RowFromPortalRecord) {
    StudentDTO s;
    s.id = 1;
    s.date_of_birth = "2003-02-30";
    s.avatar = "  //cdn/x.png ";
    s.phone = "";
    auto row = StudentRowFromDTO(s);
    // An impossible date costs the row only its birth date; the other fields are still filled.
    EXPECT_FALSE(row.date_of_birth);
    EXPECT_EQ(row.avatar, "https://cdn/x.png");
    EXPECT_EQ(row.phone, "");  // empty text stays empty text
    EXPECT_FALSE(row.status);
    s.avatar = "   ";
    s.date_of_birth = "2003-01-31";
    s.system = StudentSystem{4, "CQ"};
    row = StudentRowFromDTO(s);
    // An avatar of blanks leaves the column unset instead of storing the empty text that
    // NormalizeAvatarURL returns.
    EXPECT_FALSE(row.avatar);
    EXPECT_TRUE(row.date_of_birth);
    EXPECT_EQ(row.system_id, 4);
}

TEST(PortalCourses, Merge) {
    auto merged =
        MergeClassCourses({{7, "Toán", ""}, {0, "zero", ""}, {8, "old", "X"}, {8, "Lý", ""}},
                          {{7, "", "MA1"}, {9, "Hoá", "CH1"}, {-1, "neg", ""}});
    // Sorting by id lets the checks below use fixed positions without relying on the order in
    // which the merge returns its courses.
    std::sort(merged.begin(), merged.end(), [](auto& a, auto& b) { return a.id < b.id; });
    ASSERT_EQ(merged.size(), 3u);
    // Course 7 is in both lists and each fills the other's gap: the name comes from the first
    // list, the code from the second. Ids 0 and -1 are dropped, which leaves 7, 8 and 9.
    EXPECT_EQ(merged[0].name, "Toán");
    EXPECT_EQ(merged[0].course_code, "MA1");
    EXPECT_EQ(merged[1].name, "Lý");  // the later base entry counts
    // The later entry for course 8 replaces the earlier one whole, so the code "X" does not
    // survive even though the later code is empty.
    EXPECT_EQ(merged[1].course_code, "");
    EXPECT_EQ(merged[2].id, 9);

    auto dto = qldtCourseItemsToDTO({{3, "a", "A"}, {0, "z", ""}, {2, "b", "B"}});
    ASSERT_EQ(dto.size(), 2u);
    // The conversion keeps the order it was given, 3 before 2, and drops the entry with id 0.
    EXPECT_EQ(dto[0].id, 3);
    EXPECT_EQ(dto[1].id, 2);
}

}  // namespace
