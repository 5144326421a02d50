// The download-all archive for a large room: 300 submissions of 2 MiB each
// (four entries apiece, half text and half incompressible bytes). Reports the
// time and the growth of peak resident memory while bundling, next to Debian's
// `zip -r` (Deflate, default level) over the same entries extracted to disk,
// in the same run.
//
//   bench_exam_bundle [submissions=300] [MiB each=2]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "exams/bundle.hpp"
#include "exams/layout.hpp"
#include "process_memory.hpp"
#include "support/zip_files.hpp"

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 300;
    std::size_t each = (argc > 2 ? std::atoi(argv[2]) : 2) << 20;
    fs::path dir = test::temp_dir("bench-bundle");
    std::mt19937_64 rng(7);
    std::vector<exams::SubmissionRow> rows;
    std::string text;
    while (text.size() < each / 4)
        text += "for (int i = 0; i < n; ++i) sum += a[i] * b[i]; // bài làm\n";
    text.resize(each / 4);
    for (int i = 0; i < count; ++i) {
        std::string noise(each / 4, '\0');
        for (auto& c : noise) c = static_cast<char>(rng());
        fs::path file = dir / ("sub" + std::to_string(i) + ".zip");
        test::write_zip(file,
                        {{"src/main.cpp", text},
                         {"src\\util.cpp", text},
                         {"data/a.bin", noise},
                         {"data/b.bin", noise.substr(0, each / 8) + noise.substr(0, each / 8)}});
        exams::SubmissionRow r;
        r.sub.student_rk_id = 1000 + i;
        r.sub.file_path = file.string();
        r.student_code = "SV" + std::to_string(i % 290);  // some duplicate folders
        r.full_name = "Nguyễn Văn " + std::to_string(i % 290);
        rows.push_back(std::move(r));
    }

    bench::reset_own_peak_rss();
    long before = bench::own_peak_rss_kib();
    auto t0 = Clock::now();
    auto n = exams::bundleSubmissionZips(rows, dir / "bundle.zip");
    double ours = seconds_since(t0);
    long peak = bench::own_peak_rss_kib();
    if (!n) {
        std::fprintf(stderr, "bundle failed: %s\n", n.error().message.c_str());
        return 1;
    }

    // The same entries on disk, then zip -r over them.
    fs::path tree = dir / "tree";
    exams::FolderNames folders;
    for (auto& r : rows) {
        std::string folder =
            folders.take(exams::studentSubmissionFolder(r.student_code, r.full_name));
        for (auto& [name, content] : test::read_zip(r.sub.file_path)) {
            std::string rel = name;
            for (auto& c : rel)
                if (c == '\\') c = '/';
            fs::path p = tree / folder / rel;
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << content;
        }
    }
    auto t1 = Clock::now();
    std::string cmd = "cd '" + tree.string() + "' && zip -r -q ../zipr.zip .";
    int rc = std::system(cmd.c_str());
    double theirs = seconds_since(t1);

    std::printf("submissions %d x %zu MiB, files %zu, bundle %.1f MiB\n", count, each >> 20, *n,
                fs::file_size(dir / "bundle.zip") / 1048576.0);
    std::printf("bundle: %.2f s, peak RSS growth %.1f MiB\n", ours, (peak - before) / 1024.0);
    std::printf("zip -r: %.2f s (exit %d), %.1f MiB; ratio %.2f\n", theirs, rc,
                rc == 0 ? fs::file_size(dir / "zipr.zip") / 1048576.0 : 0.0, ours / theirs);
    fs::remove_all(dir);
    return 0;
}
