/*
 * Serves the readiness probe and the metrics page. For metrics, the request passes the access
 * check first; then figures from the pools, hub, sync jobs and atomic counters are gathered into a
 * plain snapshot, and the text is appended to one response body, request families before the rest.
 * Because write_metrics sees only that snapshot, it needs no running services. The lambdas keep
 * references to Services and, for metrics, to the App, so both must outlive them.
 */
#include "handlers/operations.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "http/metrics.hpp"
#include "sync/classes_job.hpp"
#include "sync/students_job.hpp"

namespace tavrin::handlers {

namespace {

constexpr auto kPingBound = std::chrono::seconds(1);

// Equal-length comparison whose time does not depend on where the texts
// differ; a length mismatch is only told at the end.
bool same_secret(std::string_view given, std::string_view expected) {
    // Starts at 1 on a length mismatch, and since the loop only ORs bits in, nothing can clear it
    // again. For "abc" against "ab" the loop compares c with a, adding 2, and diff ends as 3, so
    // the result is false.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    // Runs over the given text whatever was found so far, without an early exit. The modulo keeps
    // the index inside a shorter expected text, and the empty test avoids a modulo by zero.
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i]) ^
                static_cast<unsigned char>(expected.empty() ? 0 : expected[i % expected.size()]);
    return diff == 0;
}

// The error is tested before done, so a run that ended with an error reads as failed even if done
// is set. With neither set the answer is none.
template <class Status>
std::string last_outcome(const Status& st) {
    if (!st.error.empty()) return "failed";
    if (st.done) return "succeeded";
    return "none";
}

// The first two numbers in statm are the total and resident sizes, counted in pages, so the second
// is multiplied by the page size: 2560 pages of 4096 bytes give 10485760. If sysconf fails, 4096
// is assumed.
std::optional<std::uint64_t> resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

// Counts the entries of /proc/self/fd, using the error_code overloads so that a failure yields no
// value instead of an exception. With 13 entries the result is 12.
std::optional<std::uint64_t> open_descriptors() {
    std::error_code ec;
    std::uint64_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    if (ec) return std::nullopt;
    return n > 0 ? n - 1 : 0;  // the directory's own descriptor while it was read
}

// Appends one sample line, for counters as well as gauges. The labels must arrive already
// formatted, several of them joined by commas; when they are empty the braces are left out.
void gauge_line(std::string& out, std::string_view name, std::string_view labels, double v) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    http::append_number(out, v);
    out += '\n';
}

std::string label(std::string_view name, std::string_view value) {
    std::string out(name);
    out += '=';
    http::append_label_value(out, value);
    return out;
}

}  // namespace

bool is_loopback_address(std::string_view a) {
    return a.starts_with("127.") || a == "::1" || a.starts_with("::ffff:127.");
}

MetricsAccess metrics_access(std::string_view remote_address, std::string_view authorization,
                             std::string_view token) {
    if (is_loopback_address(remote_address)) return MetricsAccess::allowed;
    // Must come before the comparison: same_secret returns true for two empty texts, so without
    // this test a bare "Bearer " would match an unset token.
    if (token.empty()) return MetricsAccess::forbidden;
    constexpr std::string_view kScheme = "Bearer ";
    // The length is checked first because std::equal reads as many characters from the header as
    // the scheme has. Case is ignored, so "bearer abc" passes and leaves "abc" to be compared.
    if (authorization.size() < kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), authorization.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return MetricsAccess::unauthorized;
    return same_secret(authorization.substr(kScheme.size()), token) ? MetricsAccess::allowed
                                                                    : MetricsAccess::unauthorized;
}

void write_metrics(std::string& out, const MetricsSnapshot& m) {
    using http::write_family_head;
    // Describes one family and how to read its value from a pool's figures. The lambdas in the
    // table capture nothing, so they convert to plain function pointers.
    struct PoolFamily {
        const char* name;
        const char* type;
        const char* help;
        double (*value)(const db::PoolFigures&);
    };
    static const PoolFamily pool_families[] = {
        {"tavrin_db_pool_open_connections", "gauge", "Connections open, lent out or idle.",
         [](const db::PoolFigures& f) { return double(f.open); }},
        {"tavrin_db_pool_idle_connections", "gauge", "Connections idle in the pool.",
         [](const db::PoolFigures& f) { return double(f.idle); }},
        {"tavrin_db_pool_max_open_connections", "gauge", "Bound on open connections.",
         [](const db::PoolFigures& f) { return double(f.max_open); }},
        {"tavrin_db_pool_waits_total", "counter",
         "Acquisitions that found every connection lent out.",
         [](const db::PoolFigures& f) { return double(f.waits); }},
        {"tavrin_db_pool_wait_seconds_total", "counter", "Time spent waiting for a connection.",
         [](const db::PoolFigures& f) { return f.wait_seconds; }},
        {"tavrin_db_pool_errors_total", "counter",
         "Acquisitions that failed and connections found broken.",
         [](const db::PoolFigures& f) { return double(f.errors); }},
    };
    // Families are the outer loop and pools the inner one, because the text format wants all
    // samples of a family together under its head. Three pools and six families give 18 samples.
    for (const auto& fam : pool_families) {
        write_family_head(out, fam.name, fam.type, fam.help);
        for (const auto& [pool, f] : m.pools)
            gauge_line(out, fam.name, label("pool", pool), fam.value(f));
    }

    write_family_head(out, "tavrin_hub_connected_students", "gauge", "Student sockets open.");
    gauge_line(out, "tavrin_hub_connected_students", "", double(m.hub.students));
    write_family_head(out, "tavrin_hub_connected_teachers", "gauge", "Teacher sockets open.");
    gauge_line(out, "tavrin_hub_connected_teachers", "", double(m.hub.teachers));
    write_family_head(out, "tavrin_hub_subscriptions", "gauge",
                      "Teachers' subscriptions to students' streams.");
    gauge_line(out, "tavrin_hub_subscriptions", "", double(m.hub.subscriptions));
    write_family_head(out, "tavrin_hub_frames_relayed_total", "counter",
                      "Stream frames queued for teachers.");
    gauge_line(out, "tavrin_hub_frames_relayed_total", "", double(m.hub.frames_relayed));
    write_family_head(out, "tavrin_hub_frames_dropped_total", "counter",
                      "Stream frames dropped because a teacher read too slowly.");
    gauge_line(out, "tavrin_hub_frames_dropped_total", "", double(m.hub.frames_dropped));
    write_family_head(out, "tavrin_hub_queued_bytes", "gauge",
                      "Bytes of messages waiting in the sockets' outgoing queues.");
    gauge_line(out, "tavrin_hub_queued_bytes", "", double(m.hub.queued_bytes));
    write_family_head(out, "tavrin_hub_cluster_frames_dropped_total", "counter",
                      "Stream frames for other instances dropped on the way to Redis.");
    gauge_line(out, "tavrin_hub_cluster_frames_dropped_total", "",
               double(m.hub.link_frames_dropped));

    write_family_head(out, "tavrin_sync_running", "gauge", "1 while the sync job runs.");
    // The bool converts to 1 or 0. The jobs are walked again for each family below, again to keep
    // its samples together.
    for (const auto& j : m.jobs)
        gauge_line(out, "tavrin_sync_running", label("job", j.name), j.running);
    write_family_head(out, "tavrin_sync_rows_written_total", "counter",
                      "Rows the sync job wrote in committed steps.");
    for (const auto& j : m.jobs)
        gauge_line(out, "tavrin_sync_rows_written_total", label("job", j.name),
                   double(j.rows_written));
    write_family_head(
        out, "tavrin_sync_last_outcome", "gauge",
        "1 for the outcome of the job's latest run; none while one runs or before any.");
    // Writes three samples per job, so a changed outcome sets the old series to 0 instead of
    // leaving it to vanish. After a successful run, none is 0, succeeded 1 and failed 0. The texts
    // must match those last_outcome returns, or all three would be 0.
    for (const auto& j : m.jobs)
        for (std::string_view o : {"none", "succeeded", "failed"})
            gauge_line(out, "tavrin_sync_last_outcome",
                       label("job", j.name) + "," + label("outcome", o),
                       j.last_outcome == o ? 1 : 0);

    write_family_head(out, "tavrin_ticker_runs_total", "counter",
                      "Runs of the scheduled-send routine.");
    gauge_line(out, "tavrin_ticker_runs_total", "", double(m.ticker_runs));
    write_family_head(out, "tavrin_ticker_lease_held", "gauge",
                      "1 while this instance holds the ticker's lease and runs its work.");
    gauge_line(out, "tavrin_ticker_lease_held", "", m.ticker_lease_held ? 1 : 0);
    write_family_head(out, "tavrin_scheduled_papers_sent_total", "counter",
                      "Exam papers delivered at their scheduled time.");
    gauge_line(out, "tavrin_scheduled_papers_sent_total", "", double(m.scheduled_papers_sent));
    write_family_head(out, "tavrin_screen_view_audit_lost_total", "counter",
                      "Screen-view audit writes dropped: database down or queue full.");
    gauge_line(out, "tavrin_screen_view_audit_lost_total", "", double(m.screen_view_writes_lost));

    // A figure that could not be read leaves out the whole family, head included, so a monitor
    // sees no sample rather than a false zero. The same holds for the descriptors below.
    if (m.resident_bytes) {
        write_family_head(out, "tavrin_process_resident_memory_bytes", "gauge",
                          "Resident memory of the process.");
        gauge_line(out, "tavrin_process_resident_memory_bytes", "", double(*m.resident_bytes));
    }
    if (m.open_descriptors) {
        write_family_head(out, "tavrin_process_open_fds", "gauge",
                          "Open file descriptors of the process.");
        gauge_line(out, "tavrin_process_open_fds", "", double(*m.open_descriptors));
    }
}

http::Handler ReadyHandler(Services& s) {
    return [&s](http::Request&) {
        // The steady clock is used because a change of the system time must not alter the measured
        // span.
        auto began = std::chrono::steady_clock::now();
        auto ping = s.operations.probe_db.query("SELECT 1");
        if (!ping) return http::error(503, "database unavailable: " + ping.error().message);
        // Checked only once the ping has returned, so it judges the answer and does not cut a slow
        // ping short. A ping that succeeds after 1.2 s still gives 503.
        if (std::chrono::steady_clock::now() - began > kPingBound)
            return http::error(503, "database answered too slowly");
        return http::ok();
    };
}

http::Handler MetricsHandler(Services& s, const http::App& app) {
    return [&s, &app](http::Request& req) {
        // Decides before any figure is gathered. Only the allowed case leaves the switch; the
        // other two return their error.
        switch (metrics_access(req.remote_address, req.header("Authorization"),
                               s.operations.metrics_token)) {
            case MetricsAccess::allowed:
                break;
            case MetricsAccess::forbidden:
                return http::error(403, "metrics are served to loopback clients only");
            case MetricsAccess::unauthorized: {
                auto r = http::error(401, "a valid bearer token is required");
                // Tells the client which scheme to use, as HTTP expects of a 401 answer.
                r.set_header("WWW-Authenticate", "Bearer");
                return r;
            }
        }
        MetricsSnapshot m;
        // The names become the pool label, so changing one starts a new series for whoever reads
        // the page.
        m.pools.emplace_back("requests", s.db.figures());
        m.pools.emplace_back("background", s.background_db.figures());
        m.pools.emplace_back("probe", s.operations.probe_db.figures());
        m.hub = s.operations.hub.figures();
        // One copy of the status supplies both running and the outcome, so these two agree with
        // each other. The row count is read separately and may be slightly newer.
        auto classes = s.classes_sync.Status();
        m.jobs.push_back(
            {"classes", classes.running, s.classes_sync.RowsWritten(), last_outcome(classes)});
        auto students = s.students_sync.Status();
        m.jobs.push_back(
            {"students", students.running, s.students_sync.RowsWritten(), last_outcome(students)});
        // Relaxed loads are enough here, since each counter is reported alone and no other data is
        // read on the strength of it.
        m.ticker_runs = s.operations.ticker_runs.load(std::memory_order_relaxed);
        m.ticker_lease_held = s.operations.ticker_lease_held.load(std::memory_order_relaxed);
        m.scheduled_papers_sent =
            s.operations.scheduled_papers_sent.load(std::memory_order_relaxed);
        m.screen_view_writes_lost =
            s.operations.screen_view_writes_lost.load(std::memory_order_relaxed);
        m.resident_bytes = resident_bytes();
        m.open_descriptors = open_descriptors();

        http::Response r;
        r.content_type = "text/plain; version=0.0.4; charset=utf-8";
        // Room for 64 KiB up front spares repeated regrowth while both writers append; a longer
        // page still fits.
        r.body.reserve(64 * 1024);
        // Both writers append to the same body, so neither may clear it, and no family may be
        // written by both.
        http::write_request_metrics(r.body, [&](auto&& f) { app.router().for_each_figures(f); });
        write_metrics(r.body, m);
        return r;
    };
}

}  // namespace tavrin::handlers
