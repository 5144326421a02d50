// A student sync of 50,000 students from a loopback fake portal that answers
// at once, with the pause between pages off: rows written per second and the
// process's peak memory. Needs a MariaDB (the test settings):
//
//   cmake -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF
//   ninja -C build-bench bench_student_sync
//   export TAVRIN_TEST_DB_HOST=127.0.0.1 TAVRIN_TEST_DB_PORT=3399 TAVRIN_TEST_DB_USER=tavrin_test
//   TAVRIN_TEST_DB_PASSWORD=devpass build-bench/bench/bench_student_sync [students]
#include <sys/resource.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include "process_memory.hpp"

#include "core/log.hpp"
#include "db/connect.hpp"
#include "db/migrate.hpp"
#include "models/all_tables.hpp"
#include "portal/client.hpp"
#include "support/fake_http.hpp"
#include "sync/students_job.hpp"

using namespace tavrin;
namespace json = boost::json;

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Every page's body, built before the clock starts so that the portal side
// costs only the send.
std::vector<std::string> make_pages(int students, int generation) {
    // `first` is the id that opens a page. If a page held 100 rows, 250 students would give pages
    // opening at 1, 101 and 201, the last holding 50; the check on `id` cuts it short.
    std::vector<std::string> pages;
    const int size = static_cast<int>(sync::kStudentPageSize);
    for (int first = 1; first <= students; first += size) {
        json::array data;
        for (int id = first; id < first + size && id <= students; ++id) {
            // Rows keep their ids between generations and differ only in fullName, which ends in
            // "/1" or "/2", so the second run meets known students with one changed field.
            data.push_back(json::object{
                {"id", id},
                {"studentCode", "SV" + std::to_string(id)},
                {"fullName", "Nguyễn Văn " + std::to_string(id) + "/" + std::to_string(generation)},
                {"phone", "09" + std::to_string(10000000 + id)},
                {"email", "sv" + std::to_string(id) + "@school.edu.vn"},
                {"dateOfBirth", "2004-05-17"},
                {"gender", id % 2},
                {"status", "Đang học"},
                {"location", "HN"},
                {"avatar", "//cdn.school.edu.vn/avatars/" + std::to_string(id) + ".png"},
                {"system", json::object{{"id", 3}, {"name", "Chính quy"}}}});
        }
        // pages.size() is read before this page is added, so adding 1 gives its own number,
        // counted from 1.
        pages.push_back(json::serialize(json::object{{"message", "ok"},
                                                     {"statusCode", 200},
                                                     {"data", std::move(data)},
                                                     {"total", students},
                                                     {"page", std::to_string(pages.size() + 1)},
                                                     {"pageSize", std::to_string(size)}}));
    }
    // The empty page closes the list. With zero students it is the only one.
    pages.push_back(R"({"statusCode":200,"data":[],"total":0})");
    return pages;
}

}  // namespace

int main(int argc, char** argv) {
    log::init();
    // atoi turns text that is not a number into 0, which leaves just the empty page to fetch.
    const int students = argc > 1 ? std::atoi(argv[1]) : 50000;
    if (env("TAVRIN_TEST_DB_HOST").empty()) {
        std::fprintf(stderr, "set TAVRIN_TEST_DB_HOST, _PORT, _USER and _PASSWORD\n");
        return 2;
    }
    // The process id keeps two benchmarks on one server from sharing a database.
    const std::string db_name = "bench_sync_" + std::to_string(::getpid());
    auto db = db::ConnectDB(env("TAVRIN_TEST_DB_HOST"), env("TAVRIN_TEST_DB_PORT", "3306"),
                            env("TAVRIN_TEST_DB_USER"), env("TAVRIN_TEST_DB_PASSWORD"), db_name);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().message.c_str());
        return 1;
    }
    if (auto st = db::AutoMigrate(**db, models::all_tables()); !st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
        return 1;
    }
    // The jobs' own small pool, as in the server.
    db::Options background = (*db)->options();
    // `background` is a copy, so these limits leave the first connection's own pool as it was.
    background.max_open = 4;
    background.max_idle = 4;
    db::Database background_db(background);

    test::FakeHttp fake;
    auto pages = std::make_shared<std::vector<std::string>>();
    // The handler shares ownership of the vector, so assigning to *pages before each run changes
    // what it serves without registering it again.
    fake.on("GET", "/api/students", [pages](const test::RecordedRequest& r) {
        auto at = r.target.find("page=");
        // A target with "page=12&pageSize=50" gives 12: stoul stops at the "&", and "pageSize="
        // does not match "page=". Without the parameter the first page is served.
        std::size_t page = at == std::string::npos ? 1 : std::stoul(r.target.substr(at + 5));
        test::Reply reply;
        // Page numbers count from 1 and the vector from 0. Page 0 and numbers past the end get the
        // empty last page.
        reply.body = page >= 1 && page <= pages->size() ? (*pages)[page - 1] : pages->back();
        return reply;
    });
    portal::Client client(fake.base_url() + "/api", "");

    std::printf("student sync of %d students, pages of %lld, no pause between pages\n", students,
                static_cast<long long>(sync::kStudentPageSize));
    // The first pass fills a newly migrated database; the second sends the same ids again, so it
    // measures writing over existing rows.
    for (int generation = 1; generation <= 2; ++generation) {
        *pages = make_pages(students, generation);
        // Taken once the pages are built, so their text is already counted in the "before" figure.
        const long rss_before = bench::own_rss_kib();
        sync::StudentsSyncJob job(
            sync::Pacing{std::chrono::milliseconds(0), std::chrono::minutes(20)});
        // The clock covers Start() until Wait() returns: fetching and parsing pages as well as
        // writing rows.
        auto start = std::chrono::steady_clock::now();
        job.Start(background_db, client, "bench-token");
        job.Wait();
        double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto st = job.Status();
        // A run that stopped early has no meaningful rate, so its error is printed instead and the
        // benchmark ends.
        if (!st.done) {
            std::fprintf(stderr, "run failed: %s\n", st.error.c_str());
            return 1;
        }
        // The peak covers the whole process since it started and is not reset between runs, so the
        // update run's figure also includes the insert run and the building of pages.
        std::printf("%s: %lld rows in %.2f s = %.0f rows/s; RSS %ld KiB before, peak %ld KiB\n",
                    generation == 1 ? "insert run" : "update run",
                    static_cast<long long>(st.synced), secs, st.synced / secs, rss_before,
                    bench::own_peak_rss_kib());
    }
    (void)(*db)->exec("DROP DATABASE `" + db_name + "`");
    return 0;
}
