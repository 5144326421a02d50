// The database work of the two agent paths without the server: the same
// prepared statements, issued by as many threads (one connection each) as
// the load generator has connections, against the same database. Its rate is
// the yardstick the server's rate is divided by.
//
//   bench_agent_bare status|sync HOST PORT USER PASSWORD DB CONNECTIONS SECONDS
//
// Students are 100001..102000; student i belongs to class 1 + (i % 60), the
// layout bench/agent_seed.py writes. Prints "rps p50_ms p99_ms".
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The statements of the server's agent paths for one request, text for
// text (the server reads the polls that arrive together in one statement of
// each kind, with longer lists).
const char* kSnapshot =
    "SELECT cs.student_rk_id, cs.class_rk_id, c.name, c.class_code, a.class_rk_id IS NOT NULL, "
    "a.keywords, s.id, "
    "s.day_of_week, s.period, s.start_time, s.end_time, s.course_id, s.course_name "
    "FROM class_students cs LEFT JOIN classes c ON c.rk_id = cs.class_rk_id "
    "LEFT JOIN class_allowed_apps a ON a.class_rk_id = cs.class_rk_id "
    "LEFT JOIN class_schedules s ON s.class_rk_id = cs.class_rk_id AND s.is_active = TRUE "
    "WHERE cs.student_rk_id IN (?)";
// Takes three parameters in order: the student, the room status and the earliest end_time still
// wanted. The LEFT JOIN on exam_papers keeps a student who has no paper assigned, with NULL paper
// columns.
const char* kExams =
    "SELECT ers.`id`, ers.`exam_room_id`, ers.`student_rk_id`, ers.`assigned_paper_id`, "
    "ers.`paper_sent_at`, ers.`paper_scheduled_at`, er.`id`, er.`created_at`, er.`updated_at`, "
    "er.`name`, er.`start_time`, er.`end_time`, er.`allowed_apps`, er.`quiz_url`, "
    "er.`git_repo_url`, er.`git_branch`, er.`git_publish_url`, er.`status`, p.`id`, "
    "p.`exam_room_id`, p.`title`, p.`pdf_path`, p.`sort_order` FROM exam_room_students AS ers "
    "JOIN exam_rooms er ON er.id = ers.exam_room_id LEFT JOIN exam_papers p ON p.id = "
    "ers.assigned_paper_id WHERE ers.student_rk_id IN (?) AND er.status = ? AND er.end_time >= ?";
// Both halves of the UNION ALL must list the same number of columns, so each fills the ones it
// lacks with constants, and the first column (0 or 1) tells which table a row came from. Each half
// has its own date, student and class, six parameters in all.
const char* kToday =
    "SELECT 0 AS kind, student_rk_id, class_rk_id, id, period, online_seconds, "
    "offline_seconds, 0, '' FROM student_sessions WHERE session_date = ? AND "
    "(student_rk_id, class_rk_id) IN ((?, ?)) UNION ALL SELECT 1, student_rk_id, class_rk_id, "
    "id, period, 0, 0, status, status_label FROM attendance_results WHERE session_date = ? AND "
    "(student_rk_id, class_rk_id) IN ((?, ?))";
const char* kTimetable =
    "SELECT cs.class_rk_id, s.id, s.day_of_week, s.period, s.start_time, s.end_time, "
    "s.course_id, s.course_name FROM class_students cs "
    "LEFT JOIN class_schedules s ON s.class_rk_id = cs.class_rk_id AND s.is_active = TRUE "
    "WHERE cs.student_rk_id = ?";
// A row that collides with a unique key is added to, not replaced: stored online_seconds of 60 and
// a new 30 give 90, and COALESCE counts a stored NULL as 0. On that branch created_at and
// wifi_ssids keep their old values.
const char* kAdd =
    "INSERT INTO student_sessions (created_at, updated_at, student_rk_id, class_rk_id, "
    "session_date, period, online_seconds, offline_seconds, wifi_ssids, last_active_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
    "online_seconds = COALESCE(online_seconds, 0) + VALUES(online_seconds), "
    "offline_seconds = COALESCE(offline_seconds, 0) + VALUES(offline_seconds), "
    "last_active_at = VALUES(last_active_at), updated_at = VALUES(updated_at)";
// FOR UPDATE holds the row lock until the transaction ends, so this has to run between START
// TRANSACTION and COMMIT; under autocommit the lock would be gone at once.
const char* kLockedRow =
    "SELECT `id`, `created_at`, `updated_at`, `student_rk_id`, `class_rk_id`, `session_date`, "
    "`period`, `online_seconds`, `offline_seconds`, `wifi_ssids`, `last_active_at` FROM "
    "student_sessions WHERE student_rk_id = ? AND class_rk_id = ? AND session_date = ? AND "
    "period = ? FOR UPDATE";

// One statement parameter. The kind decides which of i, s and t is bound, and the other two are
// ignored. The callers fill it by position, so a time is written as kind, 0, an empty string, then
// the value; reordering the fields breaks them.
struct Param {
    enum { integer, text, when } kind;
    long long i = 0;
    std::string s = {};
    MYSQL_TIME t{};
};

// Ends the whole process from whichever thread calls it, so a run with a failed statement prints
// no result line.
void die(const char* what, const char* err) {
    std::fprintf(stderr, "%s: %s\n", what, err);
    std::exit(1);
}

// A prepared statement belongs to the connection it was made on, so each thread builds its own set
// and runs it on its own connection.
class Stmt {
  public:
    Stmt(MYSQL* c, const char* sql) : st_(mysql_stmt_init(c)) {
        if (mysql_stmt_prepare(st_, sql, std::strlen(sql))) die("prepare", mysql_stmt_error(st_));
    }
    // Executes and reads every row, as the server does.
    void run(std::vector<Param>& ps) {
        // The binds hold raw pointers into ps and lens, not copies. Both vectors keep their size
        // from here on and must outlive the execute call.
        std::vector<MYSQL_BIND> b(ps.size());
        std::vector<unsigned long> lens(ps.size());
        for (std::size_t i = 0; i < ps.size(); ++i) {
            std::memset(&b[i], 0, sizeof(MYSQL_BIND));
            auto& p = ps[i];
            if (p.kind == Param::integer) {
                b[i].buffer_type = MYSQL_TYPE_LONGLONG;
                b[i].buffer = &p.i;
            } else if (p.kind == Param::text) {
                // The byte count goes through lens because the bind wants a pointer to an unsigned
                // long, which has to stay valid until the statement is executed.
                lens[i] = p.s.size();
                b[i].buffer_type = MYSQL_TYPE_STRING;
                b[i].buffer = p.s.data();
                b[i].buffer_length = lens[i];
                b[i].length = &lens[i];
            } else {
                b[i].buffer_type = MYSQL_TYPE_DATETIME;
                b[i].buffer = &p.t;
            }
        }
        if (!ps.empty() && mysql_stmt_bind_param(st_, b.data())) die("bind", mysql_stmt_error(st_));
        if (mysql_stmt_execute(st_)) die("execute", mysql_stmt_error(st_));
        // An INSERT has no result columns and skips this block. For a SELECT the rows must be
        // taken off the connection before another statement can use it.
        if (mysql_stmt_field_count(st_) > 0) {
            // Brings the whole result to the client, so the network cost of the rows is part of
            // the measured time. No output buffers are bound, so the fetch loop steps over the
            // rows without handing out column values.
            if (mysql_stmt_store_result(st_)) die("store", mysql_stmt_error(st_));
            while (mysql_stmt_fetch(st_) == 0) {
            }
            mysql_stmt_free_result(st_);
        }
    }

  private:
    MYSQL_STMT* st_;
};

// Returns the local time as a DATETIME and writes its date as text to the string passed in. Both
// come from one clock reading, so they cannot fall on different days.
MYSQL_TIME local_now(std::string* date) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The reentrant form is needed because all the connection threads call this at once; localtime
    // would share one static buffer.
    localtime_r(&t, &tm);
    MYSQL_TIME m{};
    // The tm struct counts years from 1900 and months from 0, so 125 and 2 become 2025 and March.
    m.year = tm.tm_year + 1900;
    m.month = tm.tm_mon + 1;
    m.day = tm.tm_mday;
    m.hour = tm.tm_hour;
    m.minute = tm.tm_min;
    m.second = tm.tm_sec;
    m.time_type = MYSQL_TIMESTAMP_DATETIME;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", m.year, m.month, m.day);
    *date = buf;
    return m;
}

// The period of the bench timetable in force now: four six-hour slots a day.
long long current_period() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Integer division gives slots 1 to 4: hours 0 to 5 give 1, hour 13 gives 13 / 6 + 1 = 3, and
    // hour 23 gives 4.
    return tm.tm_hour / 6 + 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: %s status|sync HOST PORT USER PASSWORD DB CONNECTIONS SECONDS\n",
                     argv[0]);
        return 2;
    }
    // Any word other than "status" selects the sync path.
    const bool status = std::strcmp(argv[1], "status") == 0;
    const unsigned port = static_cast<unsigned>(std::atoi(argv[3]));
    const int connections = std::atoi(argv[7]);
    const auto duration = std::chrono::seconds(std::atoi(argv[8]));
    // Has to come before the threads start, because the library's global initialisation is not
    // thread-safe.
    mysql_library_init(0, nullptr, nullptr);

    std::atomic<bool> go{false};
    // One vector per thread, all created up front, so a thread can append to its own without a
    // lock and its reference stays valid.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int n = 0; n < connections; ++n) {
        threads.emplace_back([&, n] {
            mysql_thread_init();
            MYSQL* c = mysql_init(nullptr);
            if (!mysql_real_connect(c, argv[2], argv[4], argv[5], argv[6], port, nullptr, 0))
                die("connect", mysql_error(c));
            mysql_set_character_set(c, "utf8mb4");
            // Both modes prepare all six statements, and do so before the thread reports ready, so
            // preparation stays out of the measured time.
            Stmt snapshot(c, kSnapshot), exams(c, kExams), today(c, kToday),
                timetable(c, kTimetable), add(c, kAdd), locked(c, kLockedRow);
            // Fixed seeds repeat the same choice of students from run to run, while each thread
            // gets its own sequence: thread 0 is seeded with 1, thread 1 with 7920.
            std::mt19937 rng(static_cast<unsigned>(n * 7919 + 1));
            std::uniform_int_distribution<long long> pick(100001, 102000);
            auto& lat = latencies[static_cast<std::size_t>(n)];
            ++ready;
            while (!go.load()) std::this_thread::yield();
            // Checked between requests, so one begun just before the deadline still completes and
            // is counted.
            const auto end = std::chrono::steady_clock::now() + duration;
            while (std::chrono::steady_clock::now() < end) {
                const long long student = pick(rng);
                // Must match the seeded layout, or the class lookups miss. For student 100001 the
                // remainder is 41, so the class is 42.
                const long long klass = 1 + student % 60;
                std::string date;
                MYSQL_TIME now = local_now(&date);
                // Starts after the student is picked and the date formatted, so the latency covers
                // the statements and their parameter lists.
                auto t0 = std::chrono::steady_clock::now();
                if (status) {
                    std::vector<Param> p1{{Param::integer, student}};
                    snapshot.run(p1);
                    std::vector<Param> p2{{Param::integer, student},
                                          {Param::text, 0, "ready"},
                                          {Param::when, 0, {}, now}};
                    exams.run(p2);
                    // Date, student and class appear twice, once for each half of the union.
                    std::vector<Param> p3{{Param::text, 0, date},    {Param::integer, student},
                                          {Param::integer, klass},   {Param::text, 0, date},
                                          {Param::integer, student}, {Param::integer, klass}};
                    today.run(p3);
                } else {
                    std::vector<Param> p1{{Param::integer, student}};
                    timetable.run(p1);
                    if (mysql_query(c, "START TRANSACTION")) die("begin", mysql_error(c));
                    const long long period = current_period();
                    // The order follows the column list of the INSERT: the same instant serves as
                    // created_at, updated_at and last_active_at, and 30 online and 0 offline
                    // seconds are added.
                    std::vector<Param> p2{{Param::when, 0, {}, now}, {Param::when, 0, {}, now},
                                          {Param::integer, student}, {Param::integer, klass},
                                          {Param::text, 0, date},    {Param::integer, period},
                                          {Param::integer, 30},      {Param::integer, 0},
                                          {Param::text, 0, "Lab-1"}, {Param::when, 0, {}, now}};
                    add.run(p2);
                    // Reads back the row just written, by the same four values, while the
                    // transaction still holds it. Another thread that picked the same student
                    // waits until the COMMIT.
                    std::vector<Param> p3{{Param::integer, student},
                                          {Param::integer, klass},
                                          {Param::text, 0, date},
                                          {Param::integer, period}};
                    locked.run(p3);
                    if (mysql_query(c, "COMMIT")) die("commit", mysql_error(c));
                }
                lat.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
            }
            mysql_close(c);
            mysql_thread_end();
        });
    }
    while (ready.load() < connections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Released once every thread is connected and prepared, so slow connects do not eat into
    // anyone's window.
    go = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Picks from the sorted list by rank: with 200 samples the 0.99 quantile is index 198. The min
    // keeps the index in range, and an empty list gives 0.
    auto pct = [&](double q) {
        return all.empty()
                   ? 0.0
                   : all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
    };
    // The rate divides by the requested seconds, not by the time the threads really took.
    std::printf("%.0f %.3f %.3f\n", all.size() / std::chrono::duration<double>(duration).count(),
                pct(0.50), pct(0.99));
    mysql_library_end();
    return 0;
}
