// The multipart reader and the submission bundle: forms that are well made,
// malformed or lying; archives with junk, odd names, lies and bombs.
#include <gtest/gtest.h>

#include <fstream>

#include "exams/bundle.hpp"
#include "exams/multipart.hpp"
#include "exams/zip_walk.hpp"
#include "support/zip_files.hpp"

using namespace tavrin;
using namespace tavrin::exams;
namespace fs = std::filesystem;

namespace {

// The boundary here must match the "--XyZ" that part() and the handwritten bodies use.
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// Builds one part without the closing delimiter, so a caller must append "--XyZ--" to get a
// complete form. The last CRLF belongs to the boundary that follows and is not content. The
// disposition goes in unescaped, which lets a test choose its exact header.
std::string part(const std::string& disposition, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Files that a test writes go below dir_, so one recursive removal clears them after a failed test
// too.
class ExamFiles : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test::temp_dir("exam-files"); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

SubmissionRow row(std::int64_t student, const fs::path& file, std::string code, std::string name) {
    SubmissionRow r;
    r.sub.student_rk_id = student;
    r.sub.file_path = file.string();
    r.student_code = std::move(code);
    r.full_name = std::move(name);
    return r;
}

}  // namespace

TEST_F(ExamFiles, MultipartFieldsAndFilesFromDiskAndMemory) {
    std::string big(300 * 1024, 'x');
    big[1000] = '\r';  // a lone CR and a near-boundary inside the content
    big[2000] = '-';
    // The body holds text before the first boundary, which must be ignored, and content that comes
    // close to a boundary: CRLF and "-XyZ" lack one dash and so stay in input.txt.
    std::string body = "preamble\r\n" + part("name=\"title\"", "Đề giữa kỳ") +
                       part("name=\"pdf\"; filename=\"Đề 1.PDF\"", big) +
                       part("name=\"resources\"; filename=\"data/input.txt\"", "1 2 3\r\n-XyZ") +
                       part("name=\"resources\"; filename*=UTF-8''b%E1%BA%A3ng.csv", "") +
                       "--XyZ--\r\n";
    spit(dir_ / "body", body);
    // Both entry points must give the same form, and save() must work whether the content lies on
    // disk or in memory.
    for (bool from_disk : {true, false}) {
        SCOPED_TRACE(from_disk);
        auto f = from_disk ? MultipartForm::parse_file(dir_ / "body", kType)
                           : MultipartForm::parse_bytes(body, kType);
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ(f->value("title"), "Đề giữa kỳ");
        auto pdf = f->files("pdf");
        ASSERT_EQ(pdf.size(), 1u);
        EXPECT_EQ(*pdf[0]->filename, "Đề 1.PDF");
        ASSERT_TRUE(f->save(*pdf[0], dir_ / "main.pdf"));
        EXPECT_EQ(slurp(dir_ / "main.pdf"), big);
        auto res = f->files("resources");
        ASSERT_EQ(res.size(), 2u);
        // The folder in a file name is kept as sent; the reader does not cut it down to the last
        // component.
        EXPECT_EQ(*res[0]->filename, "data/input.txt");
        // Five characters of "1 2 3", two of CRLF and four of "-XyZ" make 11 bytes.
        EXPECT_EQ(res[0]->size, 11u);
        // The filename* form is percent-decoded as UTF-8, %E1%BA%A3 being "ả". A part with empty
        // content still counts as a file.
        EXPECT_EQ(*res[1]->filename, "bảng.csv");
        EXPECT_EQ(res[1]->size, 0u);
    }
}

TEST_F(ExamFiles, MalformedFormsAreRefused) {
    // Each body is paired with its defect, which is printed if the reader accepts it.
    const std::pair<const char*, std::string> bodies[] = {
        {"cut off before its last boundary", part("name=\"pdf\"; filename=\"a.pdf\"", "abc")},
        {"no boundary at all", "just text"},
        {"headers never end",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"" + std::string(20000, ' ')},
        {"unterminated quote",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--"},
        {"not form-data",
         "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--XyZ--"},
        {"two dispositions",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data; "
         "name=\"b\"\r\n\r\nv\r\n--XyZ--"},
        {"garbage after boundary", "--XyZjunk\r\n\r\nv\r\n--XyZ--"},
        {"empty", ""},
    };
    for (auto& [why, body] : bodies) {
        EXPECT_FALSE(MultipartForm::parse_bytes(body, kType)) << why;
    }
    EXPECT_FALSE(MultipartForm::parse_bytes("--XyZ--", "application/json"));
    // The right media type is not enough: without a boundary parameter the body cannot be split.
    EXPECT_FALSE(MultipartForm::parse_bytes("--XyZ--", "multipart/form-data"));
    std::string many;
    // The loop runs from 0 to 1000 inclusive, so it makes 1001 well-formed parts; their number
    // alone gets the form refused.
    for (int i = 0; i <= 1000; ++i) many += part("name=\"f\"", "v");
    EXPECT_FALSE(MultipartForm::parse_bytes(many + "--XyZ--", kType));
}

TEST_F(ExamFiles, BundleFoldersJunkNamesAndBadSubmissions) {
    test::write_zip(dir_ / "a.zip", {{".git/config", "x"},
                                     {"__MACOSX/._a.txt", "x"},
                                     {"src/.DS_Store", "x"},
                                     {"src/main.c", "int main(){}"},
                                     {"src\\util.c", "u"},
                                     {"../notes.txt", "escape"},
                                     {"a/../../b.txt", "escape"},
                                     {"dir/", ""},
                                     {"/abs.txt", "abs"}});
    test::write_zip(dir_ / "b.zip", {{"bài làm.py", "print(1)"}});
    test::write_zip(dir_ / "c.zip", {{"c.txt", "c"}});
    spit(dir_ / "not.zip", "this is not a zip archive");
    // Four rows share a code and a name, so their folders would collide. The usable ones get no
    // suffix, "_2" and "_3"; the missing archive uses up no number. The last row has neither code
    // nor name and lands in "sinh_vien".
    std::vector<SubmissionRow> rows = {
        row(1, dir_ / "a.zip", "SV001", "Nguyễn Văn A"),
        row(2, dir_ / "b.zip", "SV001", "Nguyễn Văn A"),
        row(3, dir_ / "missing.zip", "SV001", "Nguyễn Văn A"),
        row(4, dir_ / "not.zip", "SV009", "Lê C"),
        row(5, dir_ / "c.zip", "SV001", "Nguyễn Văn A"),
        row(6, dir_ / "c.zip", "", ""),
    };
    models::ExamRoom room;
    room.name = "Đề thi: Lập trình";
    auto b = buildExamSubmissionsBundle(room, rows);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->archive.filename().string(), "Đề thi_ Lập trình_bai_nop.zip");
    // rfind with position 0 is a test for the prefix; the rest of the directory name is left open.
    EXPECT_EQ(b->dir.filename().string().rfind("exam-bundle-", 0), 0u);
    auto got = test::read_zip(b->archive);
    // The whole map is compared, so an entry that should have been skipped fails the test just as
    // a lost one does.
    EXPECT_EQ(got, (std::map<std::string, std::string>{
                       {"SV001_Nguyễn Văn A/src/main.c", "int main(){}"},
                       {"SV001_Nguyễn Văn A/src/util.c", "u"},
                       {"SV001_Nguyễn Văn A//abs.txt", "abs"},
                       {"SV001_Nguyễn Văn A_2/bài làm.py", "print(1)"},
                       {"SV001_Nguyễn Văn A_3/c.txt", "c"},
                       {"sinh_vien/c.txt", "c"},
                   }));
    // On success the directory is left for the caller to remove once the archive has been used.
    fs::remove_all(b->dir);

    // Nothing usable at all: the error, and no directory left behind.
    auto none = buildExamSubmissionsBundle(
        room, {row(1, dir_ / "not.zip", "", ""), row(2, dir_ / "gone.zip", "", "")});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "không có file bài nộp hợp lệ để gộp");
}

TEST_F(ExamFiles, BombsAndLiesAreSkippedEntryByEntry) {
    // Overlapping entries, a size that lies, a checksum that lies, and one
    // honest archive: only the honest entries arrive, and nothing fails.
    spit(dir_ / "overlap.zip", test::overlapping_zip("o", std::string(1000, 'o'), 50));
    // The number is the size the archive claims: 4 for ten bytes here, 4000000 for four bytes in
    // long.zip. In crc.zip the size is true, 10, and the checksum is wrong.
    spit(dir_ / "short.zip", test::lying_zip("s.txt", "0123456789", 4, true));
    spit(dir_ / "long.zip", test::lying_zip("l.txt", "0123", 4000000, true));
    spit(dir_ / "crc.zip", test::lying_zip("c.txt", "0123456789", 10, false));
    test::write_zip(dir_ / "good.zip", {{"ok.txt", "ok"}, {"huge.bin", std::string(3 << 20, 0)}});
    std::vector<SubmissionRow> rows;
    int k = 0;
    // The file name serves as the student code, so the folder in the output tells which archive an
    // entry came from.
    for (auto f : {"overlap.zip", "short.zip", "long.zip", "crc.zip", "good.zip"})
        rows.push_back(row(++k, dir_ / f, f, ""));
    BundleLimits limits;
    // 1 MiB, against the 3 MiB of zeros in huge.bin; ok.txt from the same archive must still
    // arrive.
    limits.archive_bytes = 1 << 20;  // huge.bin is over it
    auto n = bundleSubmissionZips(rows, dir_ / "out.zip", limits);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(test::read_zip(dir_ / "out.zip"),
              (std::map<std::string, std::string>{{"good.zip/ok.txt", "ok"}}));

    // The walk marks every overlapping entry; notes name each skipped one.
    std::vector<std::string> added;
    // The callback receives the destination path, prefix included, and an empty Status lets the
    // walk go on. The oversized entry must not reach the callback and turns up in the notes
    // instead.
    auto notes = copySubmissionZipEntries(
        dir_ / "good.zip", "p",
        [&](const std::string& d, const ZipEntryRef&) {
            added.push_back(d);
            return Status{};
        },
        limits);
    ASSERT_TRUE(notes);
    EXPECT_EQ(added, std::vector<std::string>{"p/ok.txt"});
    ASSERT_EQ(notes->size(), 1u);
    // Only the path and the colon are pinned, not the reason after them.
    EXPECT_EQ(notes->front().rfind("p/huge.bin: ", 0), 0u);
}

// Reaching the cap is no error: the walk stops, and the result counts the entries written, 1000 of
// 3000.
TEST_F(ExamFiles, ThousandsOfEntriesStopAtTheCap) {
    test::ZipEntries many;
    for (int i = 0; i < 3000; ++i) many.push_back({"f" + std::to_string(i), "x"});
    test::write_zip(dir_ / "many.zip", many);
    BundleLimits limits;
    limits.archive_entries = 1000;
    auto n = bundleSubmissionZips({row(1, dir_ / "many.zip", "S", "")}, dir_ / "out.zip", limits);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1000u);
}

TEST_F(ExamFiles, PublishingSetAtTheSizeLimit) {
    // The size limit is inclusive: exact.bin passes, and one byte more turns over.bin into a
    // warning. The last two names become the same path once the backslash is a slash, and the
    // later entry wins.
    test::write_zip(dir_ / "a.zip", {{"exact.bin", std::string(kPublishEntryLimit, 'a')},
                                     {"over.bin", std::string(kPublishEntryLimit + 1, 'b')},
                                     {"x/y.txt", "old"},
                                     {"x\\y.txt", "new"}});
    auto set = collectSubmissionZipFilesWithPrefix(
        {row(1, dir_ / "a.zip", "SV1", "An"), row(2, dir_ / "gone.zip", "SV2", "")}, true);
    std::map<std::string, std::size_t> sizes;
    // Comparing sizes keeps a failure from printing contents as large as the limit.
    for (auto& f : set.files) sizes[f.path] = f.content.size();
    EXPECT_EQ(sizes, (std::map<std::string, std::size_t>{{"SV1_An/exact.bin", kPublishEntryLimit},
                                                         {"SV1_An/x/y.txt", 3}}));
    for (auto& f : set.files)
        if (f.path == "SV1_An/x/y.txt") {
            // "old" and "new" are both three bytes long, so the sizes above cannot tell which one
            // was kept.
            EXPECT_EQ(f.content, "new");
        }
    // Warnings follow the order of the rows, and the missing archive is reported by the student's
    // id.
    EXPECT_EQ(set.warnings,
              (std::vector<std::string>{"SV1_An/over.bin: file quá lớn (>100MB), bỏ qua",
                                        "bài SV 2: không tìm thấy file"}));
    // When no row gives a file, the result is a refusal with its message and not an empty set to
    // push.
    auto refused = prepareExamSubmissionsForGit({row(2, dir_ / "gone.zip", "", "")});
    ASSERT_TRUE(std::holds_alternative<PublishRefusal>(refused));
    EXPECT_EQ(std::get<PublishRefusal>(refused).message, "không có file bài nộp hợp lệ để đẩy");
}
