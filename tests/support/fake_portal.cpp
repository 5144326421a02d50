/*
 * Turns canned portal data into routes of the underlying HTTP fake. The setters go through on(),
 * which adds the "/api" prefix, and requests_to() adds the same prefix when it filters the record.
 * Class, course and dashboard answers are fixed when set, while student pages are cut anew for
 * each request from its query. The static builders make records to pass to the setters.
 */
#include "support/fake_portal.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <memory>
#include <thread>

namespace tavrin::test {

namespace json = boost::json;

namespace {

// Decodes "%41+b" to "A b". A '%' without two characters after it is copied as it stands, so "50%"
// stays "50%".
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

Reply json_reply(const json::value& v, int status = 200) {
    Reply r;
    r.status = status;
    r.body = json::serialize(v);
    return r;
}

}  // namespace

Reply reply(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Splits at '&' and '=' before decoding, so an encoded separator stays in its value: in
// "a=1%262&b=3" the key a yields "1&2". The first match wins, and a key without '=' gives "", just
// like an absent one.
std::string query_param(const RecordedRequest& r, const std::string& key) {
    auto q = r.target.find('?');
    if (q == std::string::npos) return {};
    std::string query = r.target.substr(q + 1);
    std::size_t start = 0;
    // start may equal the size, after a trailing '&' or with an empty query; substr() then yields
    // an empty pair instead of throwing.
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string pair = query.substr(start, amp == std::string::npos ? amp : amp - start);
        auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == key)
            return eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return {};
}

FakePortal::FakePortal() = default;

std::vector<RecordedRequest> FakePortal::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : http_.requests())
        if (r.path == "/api" + path) out.push_back(r);
    return out;
}

// The array is serialised here, once; a second call replaces the answer.
void FakePortal::set_classes(json::array classes) {
    on("GET", "/classes/system/0",
       json_reply(json::object{{"statusCode", 200}, {"data", std::move(classes)}}));
}

void FakePortal::set_courses(std::int64_t class_id, json::array courses) {
    on("GET", "/courses/class/" + std::to_string(class_id),
       json_reply(
           json::object{{"statusCode", 200}, {"message", "ok"}, {"data", std::move(courses)}}));
}

void FakePortal::set_dashboard(std::int64_t class_id, std::int64_t course_id, Reply reply) {
    on("GET", "/classes/dashboard/" + std::to_string(class_id) + "/" + std::to_string(course_id),
       std::move(reply));
}

void FakePortal::set_students(std::vector<json::object> all, std::int64_t total,
                              std::chrono::milliseconds delay) {
    // The HTTP fake copies the route for each request; the shared pointer makes those copies share
    // one vector instead of duplicating the records.
    auto shared = std::make_shared<std::vector<json::object>>(std::move(all));
    on("GET", "/students", [shared, total, delay](const RecordedRequest& r) {
        // Sleeps on the thread of the one connection with no lock held, so requests on other
        // connections wait in parallel.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        // atol() gives 0 for a missing or non-numeric value, which is raised to 1: without
        // parameters the answer is page 1 with one record.
        long page = std::max(1L, std::atol(query_param(r, "page").c_str()));
        long size = std::max(1L, std::atol(query_param(r, "pageSize").c_str()));
        json::array data;
        // Page 2 of size 3 covers indexes 3 to 5. A page past the end gives an empty array, still
        // with status 200.
        for (std::size_t i = static_cast<std::size_t>((page - 1) * size);
             i < shared->size() && i < static_cast<std::size_t>(page * size); ++i)
            data.push_back((*shared)[i]);
        // total is a number independent of how many records are held, so a test can report a
        // different count; page and pageSize go out as strings.
        return json_reply(json::object{{"message", "ok"},
                                       {"statusCode", 200},
                                       {"data", std::move(data)},
                                       {"total", total},
                                       {"page", std::to_string(page)},
                                       {"pageSize", std::to_string(size)}});
    });
}

void FakePortal::on(const std::string& method, const std::string& path, Reply reply) {
    http_.on(method, "/api" + path, std::move(reply));
}

void FakePortal::on(const std::string& method, const std::string& path, FakeHttp::Route route) {
    http_.on(method, "/api" + path, std::move(route));
}

// Only id, name and courses vary; the code derives from the id (7 gives "C7") and the rest is
// constant.
json::object FakePortal::class_record(std::int64_t id, const std::string& name,
                                      json::array courses) {
    return {{"id", id},
            {"name", name},
            {"classCode", "C" + std::to_string(id)},
            {"type", "LT"},
            {"studentCount", 30},
            {"createdAt", "2025-01-01T00:00:00Z"},
            {"specializes",
             json::object{{"id", 5},
                          {"name", "CNTT"},
                          {"systems",
                           json::object{{"id", 9}, {"systemCode", "CQ"}, {"name", "Chính quy"}}}}},
            {"courses", std::move(courses)}};
}

json::object FakePortal::student_record(std::int64_t id, const std::string& name) {
    return {{"id", id},
            {"studentCode", "SV" + std::to_string(id)},
            {"fullName", name},
            {"email", "sv" + std::to_string(id) + "@school.edu.vn"}};
}

// Holds the same fields as student_record(), nested under "student", so one id gives matching
// codes in both shapes.
json::object FakePortal::dashboard_entry(std::int64_t id, const std::string& name) {
    return {{"student", json::object{{"id", id},
                                     {"studentCode", "SV" + std::to_string(id)},
                                     {"fullName", name},
                                     {"email", "sv" + std::to_string(id) + "@school.edu.vn"}}}};
}

}  // namespace tavrin::test
