/*
 * Talks to the portal's HTTP interface: it sends requests through libcurl and turns the answers
 * into typed results or errors. Each public call builds a URL, hands it to exchange, and passes
 * the status and body on to a decoding function that needs no network. Decoders look at the HTTP
 * status first, then at the JSON, and then at the status code inside the JSON. Calls have their
 * own transfer handle but share one cache of connections, names and TLS sessions, guarded by
 * locks.
 */
#include "portal/client.hpp"

#include <curl/curl.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/text.hpp"
#include "portal/strict_json.hpp"

namespace tavrin::portal {

namespace json = boost::json;
using strict::Reader;

// ---- Decoding -------------------------------------------------------------

namespace {

// The readers return nothing: a value of the wrong type is recorded in r, and decode looks there
// once the whole body has been walked. The last argument of each key call is the field path that
// identifies the value.
void read_course_item(Reader& r, const json::value& v, CourseItem& c) {
    r.read_object(v, c, "CourseItem", [&r](const json::object& o, CourseItem& c) {
        r.key(o, "id", c.id, "CourseItem.id");
        r.key(o, "name", c.name, "CourseItem.name");
        r.key(o, "courseCode", c.course_code, "CourseItem.courseCode");
    });
}

void read_class(Reader& r, const json::value& v, ClassDTO& c) {
    r.read_object(v, c, "ClassDTO", [&r](const json::object& o, ClassDTO& c) {
        r.key(o, "id", c.id, "ClassDTO.id");
        r.key(o, "name", c.name, "ClassDTO.name");
        r.key(o, "classCode", c.class_code, "ClassDTO.classCode");
        r.key(o, "type", c.type, "ClassDTO.type");
        r.key(o, "studentCount", c.student_count, "ClassDTO.studentCount");
        r.key(o, "createdAt", c.created_at, "ClassDTO.createdAt");
        r.key(o, "updatedAt", c.updated_at, "ClassDTO.updatedAt");
        r.key_object(o, "specializes", c.specializes, "ClassDTO.specializes",
                     [&r](const json::object& o, Specialization& sp) {
                         r.key(o, "id", sp.id, "ClassDTO.specializes.id");
                         r.key(o, "name", sp.name, "ClassDTO.specializes.name");
                         r.key_object(o, "systems", sp.systems, "ClassDTO.specializes.systems",
                                      [&r](const json::object& o, SystemInfo& si) {
                                          r.key(o, "id", si.id, "ClassDTO.specializes.systems.id");
                                          r.key(o, "systemCode", si.system_code,
                                                "ClassDTO.specializes.systems.systemCode");
                                          r.key(o, "name", si.name,
                                                "ClassDTO.specializes.systems.name");
                                      });
                     });
        // A missing or null list leaves c.courses untouched. Any other type that is not an array
        // is recorded as a mismatch and ends the reading of this class.
        if (auto* cs = o.if_contains("courses"); cs && !cs->is_null()) {
            if (!cs->is_array()) return r.mismatch(*cs, "ClassDTO.courses", "array");
            c.courses.clear();
            for (auto& e : cs->get_array()) {
                // A fresh object for each element, so that a field missing from one course cannot
                // keep the value of the course before it.
                ClassCourseRef ref;
                r.read_object(e, ref, "ClassDTO.courses",
                              [&r](const json::object& o, ClassCourseRef& ref) {
                                  r.key(o, "id", ref.id, "ClassDTO.courses.id");
                                  r.key(o, "name", ref.name, "ClassDTO.courses.name");
                              });
                c.courses.push_back(std::move(ref));
            }
        }
    });
}

void read_student(Reader& r, const json::value& v, StudentDTO& s) {
    r.read_object(v, s, "StudentDTO", [&r](const json::object& o, StudentDTO& s) {
        r.key(o, "id", s.id, "StudentDTO.id");
        r.key(o, "studentCode", s.student_code, "StudentDTO.studentCode");
        r.key(o, "fullName", s.full_name, "StudentDTO.fullName");
        r.key(o, "phone", s.phone, "StudentDTO.phone");
        r.key(o, "email", s.email, "StudentDTO.email");
        r.key(o, "dateOfBirth", s.date_of_birth, "StudentDTO.dateOfBirth");
        r.key(o, "gender", s.gender, "StudentDTO.gender");
        r.key(o, "status", s.status, "StudentDTO.status");
        r.key(o, "location", s.location, "StudentDTO.location");
        r.key(o, "avatar", s.avatar, "StudentDTO.avatar");
        r.key_object(o, "system", s.system, "StudentDTO.system",
                     [&r](const json::object& o, StudentSystem& ss) {
                         r.key(o, "id", ss.id, "StudentDTO.system.id");
                         r.key(o, "name", ss.name, "StudentDTO.system.name");
                     });
    });
}

// Reads `key` of `o` as an array of T with `item`.
template <class T, class F>
void read_list(Reader& r, const json::object& o, std::string_view key, std::vector<T>& out,
               std::string_view field, F&& item) {
    // Missing and null both leave `out` as it was, so a caller cannot tell them from an empty list
    // when it began empty. A real array replaces the old content, and every element yields one
    // entry in the same order, even if reading it recorded a mismatch.
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return r.mismatch(*v, field, "array");
    out.clear();
    out.reserve(v->get_array().size());
    for (auto& e : v->get_array()) {
        T x{};
        item(r, e, x);
        out.push_back(std::move(x));
    }
}

// Parses the body and hands its top-level object to `fields`.
template <class T, class F>
Result<T> decode(std::string_view body, std::string_view type, F&& fields) {
    // Text that does not parse ends here with the parser's error, before any field is looked at.
    auto parsed = strict::parse(body);
    if (!parsed) return parsed.error();
    T out{};
    Reader r;
    r.read_object(*parsed, out, type, [&](const json::object& o, T& t) { fields(r, o, t); });
    // Checked only after the walk, because reading does not throw or return on a mismatch. A
    // partly filled `out` is dropped, so callers get either a complete decode or an error.
    if (r.error()) return make_error(*r.error());
    return out;
}

// Builds for example "qldt students http 502: Bad Gateway" from the prefix "qldt students http ",
// the status 502 and the body. The body goes in whole, so the message can be as long as the
// answer.
std::string http_error(std::string prefix, long status, std::string_view body) {
    prefix += std::to_string(status);
    prefix += ": ";
    prefix.append(body);
    return prefix;
}

// A redirect status that is still there after the transfer, such as 304, counts as a failure.
bool is_2xx(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace

Result<ClassesResponse> DecodeClassesAnswer(std::int64_t system_id, long status,
                                            std::string_view body) {
    // The status is tested before decoding because an error page need not be JSON; decoding first
    // would hide the status behind a parse error.
    if (!is_2xx(status))
        return make_error(http_error("qldt classes/system/" + std::to_string(system_id) + " http ",
                                     status, body));
    auto res = decode<ClassesResponse>(
        body, "ClassesResponse", [](Reader& r, const json::object& o, ClassesResponse& c) {
            read_list(r, o, "data", c.data, "ClassesResponse.data", read_class);
            r.key(o, "statusCode", c.status_code, "ClassesResponse.statusCode");
        });
    if (!res) return res;
    // The portal can report a failure inside an HTTP 200 answer. A statusCode of 0 or 200 passes;
    // 403 would give "qldt classes statusCode 403".
    if (res->status_code != 0 && res->status_code != 200)
        return make_error("qldt classes statusCode " + std::to_string(res->status_code));
    return res;
}

Result<CoursesResponse> DecodeCoursesAnswer(long status, std::string_view body) {
    if (!is_2xx(status)) return make_error(http_error("qldt courses http ", status, body));
    auto res = decode<CoursesResponse>(
        body, "CoursesResponse", [](Reader& r, const json::object& o, CoursesResponse& c) {
            read_list(r, o, "data", c.data, "CoursesResponse.data", read_course_item);
            r.key(o, "message", c.message, "CoursesResponse.message");
            r.key(o, "statusCode", c.status_code, "CoursesResponse.statusCode");
        });
    if (!res) return res;
    // The token counts as refused on code 401 or when the message contains "expired" in any ASCII
    // letter case, so "Token Expired" under code 200 is an error too. Other codes are left in the
    // result for the caller to inspect.
    if (res->status_code == 401 ||
        to_lower_ascii(res->message).find("expired") != std::string::npos)
        return make_error("qldt token invalid: " + res->message);
    return res;
}

// Takes the body by value because success returns that same text unchanged; decoding only looks at
// it to find a failure.
Result<std::string> CheckDashboardAnswer(std::int64_t class_id, std::int64_t course_id, long status,
                                         std::string body) {
    if (!is_2xx(status))
        return make_error(http_error("qldt classes/dashboard/" + std::to_string(class_id) + "/" +
                                         std::to_string(course_id) + " http ",
                                     status, body));
    // The dashboard's shape varies; only an envelope that decodes and names
    // a failing status is an error, anything else goes to the reader as is.
    struct Envelope {
        // Stays 0 when the answer has no statusCode, and 0 is accepted below, so a dashboard
        // without an envelope passes.
        std::int64_t status_code = 0;
        std::string message;
    };
    auto env =
        decode<Envelope>(body, "envelope", [](Reader& r, const json::object& o, Envelope& e) {
            r.key(o, "statusCode", e.status_code, "statusCode");
            r.key(o, "message", e.message, "message");
        });
    // A failed decode makes env false and skips the error, which is how a top-level array, for
    // instance, reaches the caller. An envelope with statusCode 500 and message "x" gives "qldt
    // classes/dashboard statusCode 500: x".
    if (env && env->status_code != 0 && env->status_code != 200)
        return make_error("qldt classes/dashboard statusCode " + std::to_string(env->status_code) +
                          ": " + env->message);
    return body;
}

Result<StudentsResponse> DecodeStudentsAnswer(long status, std::string_view body) {
    if (!is_2xx(status)) return make_error(http_error("qldt students http ", status, body));
    auto res = decode<StudentsResponse>(
        body, "StudentsResponse", [](Reader& r, const json::object& o, StudentsResponse& s) {
            r.key(o, "message", s.message, "StudentsResponse.message");
            r.key(o, "statusCode", s.status_code, "StudentsResponse.statusCode");
            read_list(r, o, "data", s.data, "StudentsResponse.data", read_student);
            r.key(o, "total", s.total, "StudentsResponse.total");
            r.key(o, "page", s.page, "StudentsResponse.page");
            r.key(o, "pageSize", s.page_size, "StudentsResponse.pageSize");
        });
    if (!res) return res;
    // Same rule as for classes, but the portal's message is added to the error. total, page and
    // page_size are passed on as received, without being compared with the number of students
    // read.
    if (res->status_code != 0 && res->status_code != 200)
        return make_error("qldt statusCode " + std::to_string(res->status_code) + ": " +
                          res->message);
    return res;
}

// Keys are written in the order they are assigned, since boost::json objects keep insertion order.
// An empty student list is still sent, as "students":[].
std::string EncodeAttendancePayload(const AttendancePayload& p) {
    json::array students;
    students.reserve(p.students.size());
    for (auto& s : p.students)
        students.push_back(json::object{{"student_id", s.student_id}, {"status", s.status}});
    json::object o;
    o["users_id"] = p.users_id;
    o["courses_id"] = p.courses_id;
    o["period"] = p.period;
    o["students"] = std::move(students);
    o["class_id"] = p.class_id;
    o["date"] = p.date;
    o["type"] = p.type;
    return json::serialize(o);
}

// ---- Transport ------------------------------------------------------------

namespace {

// libcurl needs its global set-up before other use, and call_once makes threads that create
// clients at the same moment wait for a single run. The Shared constructor calls this first, so no
// transfer can come before it.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Collects the answer of one transfer. The flag records that on_write itself stopped the transfer,
// which the libcurl result alone would not tell apart from other write failures.
struct Sink {
    std::string body;
    bool too_large = false;
};

size_t on_write(char* data, size_t size, size_t n, void* userp) {
    auto* sink = static_cast<Sink*>(userp);
    const size_t bytes = size * n;
    // Tested before appending, so the body never grows past the limit; an answer of exactly
    // kMaxAnswerBytes is still accepted.
    if (sink->body.size() + bytes > kMaxAnswerBytes) {
        sink->too_large = true;
        // libcurl treats a count different from the one it offered as a write error and aborts.
        return 0;  // ends the transfer
    }
    sink->body.append(data, bytes);
    return bytes;
}

bool has_control_break(std::string_view s) {
    // The explicit length 3 keeps the NUL in the search set; without it the view would end before
    // that character. A CR or LF would start a new header line, and a NUL would cut the header
    // short when it is passed as a C string.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string method_label(std::string_view method) {
    // "Get", "Post": how transport errors name the request.
    std::string out(method);
    // Starts at 1 to leave the first letter as it is, so "POST" becomes "Post"; an empty method
    // simply stays empty.
    for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    return out;
}

}  // namespace

// One cache of connections, resolved names and TLS sessions for every call,
// so repeated calls reuse their connection. libcurl asks for a lock per kind
// of shared data.
struct Client::Shared {
    CURLSH* handle = nullptr;
    // One mutex per kind of data, indexed by the libcurl constant, so a name lookup does not wait
    // for work on the connection cache.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        init_curl_once();
        handle = curl_share_init();
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        // libcurl hands this pointer back to the lock callbacks, so the object must keep its
        // address for as long as the handle lives. Client holds it through a unique_ptr, which
        // keeps it in place.
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // Runs before the members are destroyed, so the mutexes still exist if libcurl locks during
    // clean-up. No transfer may still be using the handle; each exchange releases its own before
    // returning.
    ~Shared() { curl_share_cleanup(handle); }

    // The access argument, shared or single, is ignored: readers also take the mutex exclusively,
    // which is stricter than libcurl asks.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
        static_cast<Shared*>(userp)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* userp) {
        static_cast<Shared*>(userp)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

Client::Client(std::string base_url, std::string origin, std::chrono::milliseconds request_timeout)
    : base_url_(std::move(base_url)),
      origin_(std::move(origin)),
      request_timeout_(request_timeout),
      shared_(std::make_unique<Shared>()) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Defined here, where Shared is a complete type, because the unique_ptr needs its full definition
// to delete it.
Client::~Client() = default;

// Runs one blocking request and returns the status with the body, whatever the status is; judging
// it is left to the decoders. Errors cover a bad URL or header value, a spent deadline, an
// oversized answer and a transfer that failed before any status arrived. A null json_body means
// GET and a non-null one means POST; `method` itself only shapes the label of error messages, so
// the two must agree.
Result<Client::Answer> Client::exchange(const Context& ctx, std::string_view method,
                                        const std::string& url, std::string_view token,
                                        const std::string* json_body) const {
    const std::string label = method_label(method) + " \"" + url + "\": ";

    // 1. Build the request.
    CURLU* parsed = curl_url();
    CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    char* scheme = nullptr;
    // The scheme is a copy allocated by libcurl. It is compared before curl_free releases it, and
    // if either call failed it is still null, which curl_free accepts.
    if (uc == CURLUE_OK) uc = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    const bool http_scheme = uc == CURLUE_OK && (std::string_view(scheme) == "http" ||
                                                 std::string_view(scheme) == "https");
    curl_free(scheme);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK) return make_error("parse \"" + url + "\": " + curl_url_strerror(uc));
    if (!http_scheme) return make_error(label + "unsupported protocol scheme");
    // Both values are placed in header lines below, so they are checked before any line is built.
    if (has_control_break(token) || has_control_break(origin_))
        return make_error(label + "invalid header field value");

    // The caller's deadline and the client's own time-out, whichever is first.
    auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(request_timeout_);
    bool deadline_binds = false;
    // With a time-out of 30000 ms and 1200 ms left until the deadline, the budget becomes 1200 and
    // deadline_binds is set, so that a later time-out is reported as the caller's deadline.
    if (ctx.deadline) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - Clock::now());
        // The cast drops fractions, so less than one millisecond left also counts as expired.
        // Without this return, the floor of 1 ms further down would still start a transfer.
        if (left.count() <= 0) return make_error(label + "context deadline exceeded");
        if (left < budget) {
            budget = left;
            deadline_binds = true;
        }
    }

    curl_slist* raw = nullptr;
    // curl_slist_append copies the text, so a temporary string is fine, and returns the head of
    // the list, which has to be stored back.
    auto add = [&raw](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
    if (json_body) add("Content-Type: application/json");
    add("Authorization: Bearer " + std::string(token));
    if (!origin_.empty()) {
        add("Origin: " + origin_);
        add("Referer: " + origin_ + "/");
    }
    add("Accept: application/json");
    add("Expect:");  // no 100-continue round trip for the save call
    // From here the list is freed on every return. libcurl keeps only the pointer, so the list
    // must outlive the transfer.
    List headers(raw, curl_slist_free_all);

    // 2. Send it.
    Easy curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl || !headers) return make_error(label + "cannot start a transfer");
    CURL* h = curl.get();
    Sink sink;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Attaches this transfer to the client's common cache; everything else set here belongs to
    // this call alone.
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->handle);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed further down, and this holds their targets to the same two schemes as
    // the first URL.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy from the environment
    // Keeps libcurl from using signals for time-outs, which would not suit a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The limit covers the whole transfer, redirects included. A value of 0 would mean no limit to
    // libcurl, hence the floor of 1.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, budget.count())));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (json_body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy this buffer, so *json_body must stay unchanged until the transfer
        // ends; SaveAttendance keeps it in a local for that time. Setting the size explicitly
        // spares libcurl from searching for a terminating NUL.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(json_body->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // Stays 0 when no response arrived, for example after a failed name lookup or a refused
    // connection; the test below relies on that.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    // Has to come before the test of rc: stopping in on_write leaves a normal status such as 200,
    // so the next test would let the cut-off body through as an answer.
    if (sink.too_large)
        return make_error(label + "answer larger than " + std::to_string(kMaxAnswerBytes) +
                          " bytes");
    // 3. Once the status line came back, a failure while reading the body is
    // ignored and what was read is used.
    if (rc != CURLE_OK && status == 0) {
        // Only a time-out set by the caller's deadline gets this wording; the client's own
        // time-out falls through to libcurl's text.
        if (rc == CURLE_OPERATION_TIMEDOUT && deadline_binds)
            return make_error(label + "context deadline exceeded");
        // libcurl does not fill the buffer for every failure, so the general text for the code
        // stands in when it is empty.
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return make_error(label + text);
    }
    return Answer{status, std::move(sink.body)};
}

Result<ClassesResponse> Client::GetClassesBySystem(const Context& ctx, std::string_view token,
                                                   std::int64_t system_id) const {
    auto a = exchange(ctx, "GET", base_url_ + "/classes/system/" + std::to_string(system_id), token,
                      nullptr);
    // Transport errors are passed on unchanged, as they already name the method and the URL.
    if (!a) return a.error();
    return DecodeClassesAnswer(system_id, a->status, a->body);
}

Result<CoursesResponse> Client::GetClassCourses(const Context& ctx, std::string_view token,
                                                std::int64_t class_id) const {
    auto a = exchange(ctx, "GET", base_url_ + "/courses/class/" + std::to_string(class_id), token,
                      nullptr);
    if (!a) return a.error();
    return DecodeCoursesAnswer(a->status, a->body);
}

Result<std::string> Client::GetClassDashboard(const Context& ctx, std::string_view token,
                                              std::int64_t class_id, std::int64_t course_id) const {
    auto a = exchange(ctx, "GET",
                      base_url_ + "/classes/dashboard/" + std::to_string(class_id) + "/" +
                          std::to_string(course_id),
                      token, nullptr);
    if (!a) return a.error();
    // The body is moved because CheckDashboardAnswer takes ownership and returns it, which avoids
    // copying a large dashboard.
    return CheckDashboardAnswer(class_id, course_id, a->status, std::move(a->body));
}

Result<StudentsResponse> Client::GetStudents(const Context& ctx, std::string_view token,
                                             std::int64_t page, std::int64_t page_size) const {
    // Both numbers go into the query as given, with no range check here.
    auto a = exchange(ctx, "GET",
                      base_url_ + "/students?page=" + std::to_string(page) +
                          "&pageSize=" + std::to_string(page_size),
                      token, nullptr);
    if (!a) return a.error();
    return DecodeStudentsAnswer(a->status, a->body);
}

// Reports through one struct instead of a Result, so that a refused save can still carry the
// portal's status and body. If the request itself failed, only the error is filled in; on a 2xx
// answer the error is left unset. The body is not decoded, so a failure code inside a 2xx answer
// is for the caller to find.
SaveAttendanceResult Client::SaveAttendance(const Context& ctx, std::string_view token,
                                            const AttendancePayload& payload) const {
    const std::string body = EncodeAttendancePayload(payload);
    auto a = exchange(ctx, "POST", base_url_ + "/attendance", token, &body);
    SaveAttendanceResult out;
    if (!a) {
        out.error = a.error();
        return out;
    }
    out.status = a->status;
    out.body = std::move(a->body);
    // Uses out.status and out.body because the body has already been moved out of the answer.
    if (!is_2xx(out.status))
        out.error = make_error(http_error("qldt attendance post ", out.status, out.body));
    return out;
}

}  // namespace tavrin::portal
