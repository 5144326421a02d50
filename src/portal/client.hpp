// The training portal's HTTP API: one client for the whole process, shared by
// request threads and the sync jobs. It keeps no token of its own; every call
// is given the token in force and a cancellation deadline. Errors come back
// as values with the texts staff see; the client never retries or logs (a
// portal answer may echo the token).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavrin::portal {

using Clock = std::chrono::steady_clock;

// The caller's bound on a call, on top of the client's own per-request
// time-out. A call made once the deadline has passed fails at once.
struct Context {
    std::optional<Clock::time_point> deadline;

    static Context none() { return {}; }
    static Context with_timeout(Clock::duration d) { return {Clock::now() + d}; }
};

// The answers, decoded strictly: unknown keys are ignored, a missing key or
// null leaves the zero value, and a value of another JSON type fails the call.

struct CourseItem {
    std::int64_t id = 0;
    std::string name;
    std::string course_code;  // courseCode
};

struct CoursesResponse {
    std::vector<CourseItem> data;
    std::string message;
    std::int64_t status_code = 0;
};

struct SystemInfo {
    std::int64_t id = 0;
    std::string system_code;  // systemCode
    std::string name;
};

struct Specialization {
    std::int64_t id = 0;
    std::string name;
    std::optional<SystemInfo> systems;
};

struct ClassCourseRef {
    std::int64_t id = 0;
    std::string name;
};

struct ClassDTO {
    std::int64_t id = 0;
    std::string name;
    std::string class_code;  // classCode
    std::string type;
    std::int64_t student_count = 0;  // studentCount
    std::string created_at;
    std::optional<std::string> updated_at;
    std::optional<Specialization> specializes;
    std::vector<ClassCourseRef> courses;
};

struct ClassesResponse {
    std::vector<ClassDTO> data;
    std::int64_t status_code = 0;
};

struct StudentSystem {
    std::int64_t id = 0;
    std::string name;
};

struct StudentDTO {
    std::int64_t id = 0;
    std::string student_code;
    std::string full_name;
    std::optional<std::string> phone;
    std::string email;
    std::optional<std::string> date_of_birth;  // YYYY-MM-DD
    std::optional<std::int64_t> gender;
    std::optional<std::string> status;
    std::optional<std::string> location;
    std::optional<std::string> avatar;
    std::optional<StudentSystem> system;
};

struct StudentsResponse {
    std::string message;
    std::int64_t status_code = 0;
    std::vector<StudentDTO> data;
    std::int64_t total = 0;
    std::string page;       // the portal sends these two as JSON text
    std::string page_size;  // pageSize
};

struct AttendanceStudent {
    std::int64_t student_id = 0;  // the student's portal identifier
    std::int64_t status = 0;      // attendance status code 0..4
};

struct AttendancePayload {
    std::int64_t users_id = 0;  // ParseUserIDFromToken of the token sent
    std::int64_t courses_id = 0;
    std::int64_t period = 0;
    std::vector<AttendanceStudent> students;
    std::int64_t class_id = 0;
    std::string date;  // YYYY-MM-DD
    std::string type = "OFFLINE";
};

// The save call gives the portal's body and status even when it failed, so
// that callers can show both; `error` is set on failure.
struct SaveAttendanceResult {
    std::string body;
    long status = 0;  // 0 when no answer came back
    std::optional<Error> error;
};

inline constexpr std::chrono::seconds kRequestTimeout{45};

class Client {
  public:
    // `base_url` without trailing "/"; `origin` may be empty (no Origin or
    // Referer header then).
    Client(std::string base_url, std::string origin,
           std::chrono::milliseconds request_timeout = kRequestTimeout);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& base_url() const { return base_url_; }
    const std::string& origin() const { return origin_; }

    // GET /classes/system/{systemId}
    Result<ClassesResponse> GetClassesBySystem(const Context& ctx, std::string_view token,
                                               std::int64_t system_id) const;
    // GET /courses/class/{classId}
    Result<CoursesResponse> GetClassCourses(const Context& ctx, std::string_view token,
                                            std::int64_t class_id) const;
    // GET /classes/dashboard/{classId}/{courseId}: the raw body, not decoded.
    Result<std::string> GetClassDashboard(const Context& ctx, std::string_view token,
                                          std::int64_t class_id, std::int64_t course_id) const;
    // GET /students?page=..&pageSize=..
    Result<StudentsResponse> GetStudents(const Context& ctx, std::string_view token,
                                         std::int64_t page, std::int64_t page_size) const;
    // POST /attendance with the payload as JSON.
    SaveAttendanceResult SaveAttendance(const Context& ctx, std::string_view token,
                                        const AttendancePayload& payload) const;

  private:
    struct Answer {
        long status = 0;
        std::string body;
    };
    Result<Answer> exchange(const Context& ctx, std::string_view method, const std::string& url,
                            std::string_view token, const std::string* json_body) const;

    std::string base_url_;
    std::string origin_;
    std::chrono::milliseconds request_timeout_;
    struct Shared;  // libcurl's shared connection cache, DNS and TLS sessions
    std::unique_ptr<Shared> shared_;
};

// Largest answer body the client reads; a portal that sends more fails the
// call rather than filling the server's memory.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// The decoding and checks of each answer, separate from the transport so
// that they can be tested on plain text.
Result<ClassesResponse> DecodeClassesAnswer(std::int64_t system_id, long status,
                                            std::string_view body);
Result<CoursesResponse> DecodeCoursesAnswer(long status, std::string_view body);
Result<std::string> CheckDashboardAnswer(std::int64_t class_id, std::int64_t course_id, long status,
                                         std::string body);
Result<StudentsResponse> DecodeStudentsAnswer(long status, std::string_view body);
// The JSON body of the save call, keys in the portal's order.
std::string EncodeAttendancePayload(const AttendancePayload& payload);

}  // namespace tavrin::portal
