// A 100 MiB paper upload while 50 agents poll their exam state: the agents'
// latency during the upload (p50, p99, max) and the server's resident memory
// growth, sampled every 5 ms. Runs the real server binary against the
// TAVRIN_TEST_DB_* database, on loopback.
//
//   bench_exam_upload [MiB=100] [agents=50]
#include <curl/curl.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/time.hpp"
#include "process_memory.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/zip_files.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Returning the full byte count tells libcurl the data was taken; any other count would abort the
// transfer. Without a callback the replies would go to stdout.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

// The start time later decides whether a poll counts as during the upload.
struct Sample {
    Clock::time_point start;
    double ms;
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::atoi(argv[1]) : 100;
    int agents = argc > 2 ? std::atoi(argv[2]) : 50;
    if (!test_db()) {
        std::fprintf(stderr, "set TAVRIN_TEST_DB_HOST and friends\n");
        return 1;
    }
    // Done while there is still one thread, before the pollers create their handles.
    curl_global_init(CURL_GLOBAL_ALL);
    auto uploads = temp_dir("bench-upload");
    ServerOptions opts;
    opts.env = {{"UPLOAD_DIR", uploads.string()}};
    ServerProcess server(opts);
    auto db = connect_database(server.db_name());
    Client staff(server.base_url());
    staff.set_token(make_staff_token(*db, "bench@school.edu.vn"));

    Time t = now();
    // The room runs from an hour ago to two hours ahead, so it stays within its hours for the
    // whole run.
    auto room = staff.post_json("/api/exam-rooms",
                                json::serialize(json::object{{"name", "Bench"},
                                                             {"startTime", format_rfc3339(t - 1h)},
                                                             {"endTime", format_rfc3339(t + 2h)},
                                                             {"allowedApps", "code.exe"}}));
    auto id = std::to_string(room.json().at("id").to_number<std::uint64_t>());
    // The pollers ask for these same ids, 1 to agents, so each of them is a student of the room.
    json::array ids;
    for (int i = 1; i <= agents; ++i) ids.push_back(i);
    staff.post_json("/api/exam-rooms/" + id + "/students",
                    json::serialize(json::object{{"studentRkIds", ids}}));
    staff.post_json("/api/exam-rooms/" + id + "/publish", "{}");

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<Sample> samples;
    std::vector<std::jthread> pollers;
    for (int i = 1; i <= agents; ++i) {
        // The index is captured by value because the loop moves on while the thread runs; the rest
        // is shared by reference.
        pollers.emplace_back([&, i] {
            CURL* c = curl_easy_init();
            std::string url =
                server.base_url() + "/api/student/exam?studentRkId=" + std::to_string(i);
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
            // Kept per thread and merged once at the end, so the pollers do not contend for the
            // mutex while being timed.
            std::vector<Sample> mine;
            while (!stop) {
                auto s = Clock::now();
                curl_easy_perform(c);
                mine.push_back(
                    {s, std::chrono::duration<double, std::milli>(Clock::now() - s).count()});
                // The pause follows the reply, so each agent makes fewer than 50 polls a second,
                // and fewer still when the server slows down.
                std::this_thread::sleep_for(20ms);
            }
            curl_easy_cleanup(c);
            std::lock_guard lk(mu);
            samples.insert(samples.end(), mine.begin(), mine.end());
        });
    }
    // Gives the pollers a second alone with the server, which supplies most of the baseline.
    std::this_thread::sleep_for(1s);

    std::string body =
        "--b0undary\r\nContent-Disposition: form-data; name=\"pdf\"; filename=\"big.pdf\"\r\n\r\n";
    // The whole body must stay within the 100 MiB request limit.
    const std::string tail = "\r\n--b0undary--\r\n";
    // The filler is the target less header and tail, so the full body is exactly the requested
    // size: 100 MiB makes 104857600 bytes.
    body += std::string((mib << 20) - body.size() - tail.size(), 'P');
    body += tail;
    // Read after the idle second, so the growth leaves out what the server needed for polling
    // alone. Starting the peak here keeps the growth from going below zero.
    long before = bench::rss_kib(server.pid()), peak = before;
    std::atomic<bool> uploading{true};
    // Writes peak without a lock, so the main thread may read it only after the join below. A
    // spike shorter than the 5 ms step can be missed.
    std::jthread sampler([&] {
        while (uploading) {
            peak = std::max(peak, bench::rss_kib(server.pid()));
            std::this_thread::sleep_for(5ms);
        }
    });
    auto u0 = Clock::now();
    auto r = staff.request("POST", "/api/exam-rooms/" + id + "/papers", std::move(body),
                           {{"Content-Type", "multipart/form-data; boundary=b0undary"}});
    auto u1 = Clock::now();
    uploading = false;
    sampler.join();
    // The flag must be set before the clear, whose jthread destructors join: the pollers watch
    // this flag and not the jthread's own stop token. After the joins every poller has merged its
    // samples, and they can be read without the mutex.
    stop = true;
    pollers.clear();

    std::vector<double> during, idle;
    // Sorted by when a poll began: one sent just before the upload counts as idle even if it
    // finished during it, and so do those begun after it.
    for (auto& s : samples) (s.start >= u0 && s.start <= u1 ? during : idle).push_back(s.ms);
    std::sort(during.begin(), during.end());
    std::sort(idle.begin(), idle.end());
    // Expects a sorted vector. With 200 values, 0.99 picks index 198; an empty vector gives 0.
    auto at = [](const std::vector<double>& v, double p) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(p * v.size()))];
    };
    auto pct = [&](double p) { return at(during, p); };
    std::printf("without the upload: %zu polls, p50 %.2f ms, p99 %.2f ms\n", idle.size(),
                at(idle, 0.5), at(idle, 0.99));
    std::printf("upload %zu MiB: status %ld in %.2f s\n", mib, r.status,
                std::chrono::duration<double>(u1 - u0).count());
    // The last element is the maximum because the vector is sorted.
    std::printf("%d agents, %zu polls during the upload: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                agents, during.size(), pct(0.5), pct(0.99), during.empty() ? 0.0 : during.back());
    std::printf("server RSS before %.1f MiB, peak during %.1f MiB, growth %.1f MiB\n",
                before / 1024.0, peak / 1024.0, (peak - before) / 1024.0);
    // The server goes first, so it is no longer using the upload directory when that is deleted.
    server.stop();
    std::filesystem::remove_all(uploads);
    return 0;
}
