// A loopback stand-in for the training portal's API, built on FakeHttp:
// scriptable answers per path (classes, courses, dashboards, student pages,
// attendance) and every request recorded with its headers and query.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http.hpp"

namespace tavrin::test {

// A reply with the JSON content type.
Reply reply(int status, std::string body);

// Decoded value of a query key of a recorded request ("" when absent).
std::string query_param(const RecordedRequest& r, const std::string& key);

class FakePortal {
  public:
    FakePortal();

    // The API base the server is configured with (QLDT_BASE_URL).
    std::string base_url() const { return http_.base_url() + "/api"; }
    FakeHttp& http() { return http_; }
    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    // Recorded requests whose path is `path` (without the "/api" prefix).
    std::vector<RecordedRequest> requests_to(const std::string& path) const;

    // GET /classes/system/0: {"statusCode":200,"data":classes}.
    void set_classes(boost::json::array classes);
    // GET /courses/class/{id}: {"statusCode":200,"message":"ok","data":courses}.
    void set_courses(std::int64_t class_id, boost::json::array courses);
    // GET /classes/dashboard/{class}/{course}: the reply as given.
    void set_dashboard(std::int64_t class_id, std::int64_t course_id, Reply reply);
    // GET /students: pages cut from `all` by the request's page and
    // pageSize; `total` is reported as given. Each answer waits `delay`.
    void set_students(std::vector<boost::json::object> all, std::int64_t total,
                      std::chrono::milliseconds delay = {});
    // Any other path below /api.
    void on(const std::string& method, const std::string& path, Reply reply);
    void on(const std::string& method, const std::string& path, FakeHttp::Route route);

    // Builders of portal records.
    static boost::json::object class_record(std::int64_t id, const std::string& name,
                                            boost::json::array courses = {});
    static boost::json::object student_record(std::int64_t id, const std::string& name);
    static boost::json::object dashboard_entry(std::int64_t id, const std::string& name);

  private:
    FakeHttp http_;
};

}  // namespace tavrin::test
