// Publishing a large room to a loopback fake GitHub: the file set is
// collected from the archives as entries, then each file is read while its
// blob is made. Prints the time, blobs per second and the process's memory
// next to the size of what was published (the fake keeps no contents):
//
//   cmake -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF
//   ninja -C build-bench bench_github_publish
//   build-bench/bench/bench_github_publish [students] [files] [KiB per file]
#include <sys/resource.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include "process_memory.hpp"

#include "github/api.hpp"
#include "github/publish.hpp"
#include "support/fake_github.hpp"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// Incompressible content, so the archives hold what they say.
std::string noise(std::size_t n, std::mt19937& rng) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void write_zip(const fs::path& path, int files, std::size_t bytes, std::mt19937& rng) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (int i = 0; i < files; ++i) {
        std::string content = noise(bytes, rng);
        void* copy = std::malloc(content.size());
        std::memcpy(copy, content.data(), content.size());
        zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
        zip_int64_t at = zip_file_add(z, ("src/f" + std::to_string(i) + ".bin").c_str(), src, 0);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
    }
    zip_close(z);
}

}  // namespace

int main(int argc, char** argv) {
    const int students = argc > 1 ? std::atoi(argv[1]) : 300;
    const int files = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::size_t kib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 256;

    const fs::path dir = fs::temp_directory_path() / "bench-github-publish";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::mt19937 rng(7);
    std::vector<exams::SubmissionRow> rows;
    for (int i = 0; i < students; ++i) {
        exams::SubmissionRow row;
        row.sub.id = static_cast<std::uint64_t>(i + 1);
        row.sub.student_rk_id = 1000 + i;
        row.sub.file_path = (dir / (std::to_string(i) + ".zip")).string();
        row.student_code = "SV" + std::to_string(i);
        row.full_name = "Student";
        write_zip(row.sub.file_path, files, kib * 1024, rng);
        rows.push_back(std::move(row));
    }

    test::FakeGitHub fake;
    fake.keep_contents(false);
    fake.http().record_bodies(false);
    fake.add_account("tok", "bench");
    fake.add_repo("bench", "room");
    setenv("GITHUB_WEB_BASE_URL", fake.base_url().c_str(), 1);
    setenv("GITHUB_API_BASE_URL", fake.base_url().c_str(), 1);

    const long rss_before = bench::own_peak_rss_kib();
    const auto t0 = std::chrono::steady_clock::now();
    auto set = github::collect_publish_files(rows, true);
    const auto t1 = std::chrono::steady_clock::now();
    const long rss_collected = bench::own_rss_kib();
    auto pushed = github::githubPushFiles("tok", "bench", "room", "main", set.files, "bench");
    const auto t2 = std::chrono::steady_clock::now();
    const long rss_after = bench::own_peak_rss_kib();

    const double collect_s = std::chrono::duration<double>(t1 - t0).count();
    const double push_s = std::chrono::duration<double>(t2 - t1).count();
    const double total_mib = double(students) * files * kib / 1024.0;
    std::printf("%d students x %d files x %zu KiB = %.0f MiB in %zu files\n", students, files, kib,
                total_mib, set.files.size());
    std::printf("collect %.2f s, push %.2f s (%.0f blobs/s), error: %s, warnings: %zu\n", collect_s,
                push_s, double(set.files.size()) / push_s,
                pushed.error ? pushed.error->message.c_str() : "none", pushed.warnings.size());
    std::printf(
        "peak RSS %ld MiB before, %ld MiB after (the published content is %.0f MiB); "
        "resident %ld MiB once the set was collected, %ld MiB at the end\n",
        rss_before / 1024, rss_after / 1024, total_mib, rss_collected / 1024,
        bench::own_rss_kib() / 1024);
    fs::remove_all(dir);
    return pushed.error ? 1 : 0;
}
