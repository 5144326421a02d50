// Exam rooms over HTTP: preparation, publishing and its races, papers and
// resources on disk, the deal, sending now and on schedule, and the staff's
// view of submissions as one archive.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "auth/base64.hpp"
#include "core/time.hpp"
#include "db/record.hpp"
#include "exams/delivery.hpp"
#include "handlers/exam_files.hpp"
#include "models/exams.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"
#include "support/zip_files.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The server gets this address as SUPER_ADMIN_EMAIL and prepare() makes admin_ from it, so the two
// stay in step; the room deletes below rely on that match.
constexpr const char* kAdmin = "admin@school.edu.vn";

// One file part for form(): `field` is the form field's name, `filename` goes into the part header
// as it stands, and `content` is sent as raw bytes.
struct FilePart {
    std::string field, filename, content;
};

// A multipart/form-data body with boundary "b0undary".
std::string form(const std::vector<std::pair<std::string, std::string>>& values,
                 const std::vector<FilePart>& files) {
    // Nothing is escaped here, so field and file names must hold no double quote, and no value or
    // content may hold the boundary line. Two empty lists give just the closing delimiter, which
    // is a valid way to ask for a form with no parts.
    std::string out;
    for (auto& [k, v] : values)
        out +=
            "--b0undary\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    for (auto& f : files)
        out += "--b0undary\r\nContent-Disposition: form-data; name=\"" + f.field +
               "\"; filename=\"" + f.filename +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content + "\r\n";
    // The two trailing hyphens mark the end of the form. A test that needs a truncated upload
    // writes its body by hand without this line.
    return out + "--b0undary--\r\n";
}

std::string at(Time t) {
    return format_rfc3339(t);
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also fails when the file is missing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Fixture for the whole suite. Its state is static, so the tests share the directories, the
// database connection and the two tokens, and keep apart by making their own rooms and by using
// different numbers for the student rows they insert. Nothing here empties the database between
// tests, so a new test should count rows by room id and not over a whole table.
class ExamRooms : public ServerSuite<ExamRooms> {
  public:
    static ServerOptions options() {
        // The directories are made here because their paths have to be in the server's
        // environment; the tests later look into the same two places.
        upload_ = temp_dir("exam-uploads");
        server_tmp_ = temp_dir("exam-server-tmp");
        ServerOptions o;
        // A short DB_TIMEOUT lets a lock held by the test fail the server's
        // statements quickly; one bundle at a time makes the second wait.
        o.env = {{"SUPER_ADMIN_EMAIL", kAdmin},
                 {"UPLOAD_DIR", upload_.string()},
                 {"DB_TIMEOUT", "2"},
                 {"BUNDLE_CONCURRENCY", "1"},
                 // The server's own temporary files, apart from other tests'.
                 {"TMPDIR", server_tmp_.string()}};
        return o;
    }
    static void prepare(ServerProcess& server) {
        // The connection comes first because both tokens are made through it. Tests also use it to
        // insert rows the API would not take, to read counts back and to hold locks against the
        // server.
        db_ = connect_database(server.db_name());
        admin_ = make_staff_token(*db_, kAdmin);
        teacher_ = make_staff_token(*db_, "teacher@school.edu.vn");
    }
    static void TearDownTestSuite() {
        // This function hides the base's static one of the same name, so the base's has to be
        // called by hand. It runs before the connection is dropped and the directories are
        // removed.
        ServerSuite<ExamRooms>::TearDownTestSuite();
        db_.reset();
        // With an error code, remove_all reports a failure instead of throwing, so a directory
        // that cannot be removed does not fail the suite.
        std::error_code ec;
        fs::remove_all(upload_, ec);
        fs::remove_all(server_tmp_, ec);
    }

  protected:
    static Client as(const std::string& token) { return client(token); }
    static Client staff() { return as(teacher_); }

    // A room with students, times relative to now.
    static std::uint64_t make_room(Time start, Time end, std::vector<int> students = {1, 2}) {
        // The room is created through the API as the teacher and stays a draft until a test
        // publishes it.
        auto r = staff().post_json("/api/exam-rooms",
                                   json::serialize(json::object{{"name", "Phòng thi"},
                                                                {"startTime", at(start)},
                                                                {"endTime", at(end)},
                                                                {"allowedApps", "code.exe"}}));
        // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void,
        // and this one returns the id.
        EXPECT_EQ(r.status, 201) << r.body;
        auto id = r.json().at("id").to_number<std::uint64_t>();
        json::array ids;
        for (int s : students) ids.push_back(s);
        // An empty list skips the enrolment request, which leaves a room with no students for the
        // tests that need one.
        if (!students.empty())
            staff().post_json(path(id, "/students"),
                              json::serialize(json::object{{"studentRkIds", ids}}));
        return id;
    }
    // `rest` has to bring its own leading slash; left empty, the path names the room itself.
    static std::string path(std::uint64_t id, const std::string& rest = "") {
        return "/api/exam-rooms/" + std::to_string(id) + rest;
    }
    static HttpResponse upload(std::uint64_t id, const std::string& rest, const std::string& body) {
        // The boundary given here must be the one form() writes, or the server cannot split the
        // body into parts.
        return staff().request("POST", path(id, rest), body,
                               {{"Content-Type", "multipart/form-data; boundary=b0undary"}});
    }
    static json::value detail(std::uint64_t id) { return staff().get(path(id)).json(); }
    // Returned by value, since the reply it is taken from is a temporary that is gone when this
    // statement ends.
    static json::array students(std::uint64_t id) { return detail(id).at("students").as_array(); }

    // Whether any of the server's temporary files named `prefix`* is left.
    static bool temp_left(const std::string& prefix) {
        // Looks at the top level only. It can see the server's temporary files because options()
        // points TMPDIR at this directory.
        for (auto& e : fs::directory_iterator(server_tmp_))
            if (e.path().filename().string().starts_with(prefix)) return true;
        return false;
    }

    // Static because GoogleTest builds a new fixture object for each test, while these have to
    // last for the whole suite.
    static inline fs::path upload_, server_tmp_;
    static inline std::unique_ptr<db::Database> db_;
    static inline std::string admin_, teacher_;
};

TEST_F(ExamRooms, CreateValidatesAndMakesTheDirectory) {
    Time t = now();
    // The rows also fix the order of the checks. The first has both a blank name and a bad start
    // time, and the name is the one reported. The second lacks the "T" and the offset that RFC3339
    // asks for. The third has an end equal to its start, so the end must be strictly later.
    const std::pair<json::object, const char*> bad[] = {
        {{{"name", "  "}, {"startTime", "nope"}}, "Tên phòng thi bắt buộc"},
        {{{"name", "A"}, {"startTime", "2025-06-01 08:00"}, {"endTime", at(t)}},
         "Thời gian không hợp lệ (RFC3339)"},
        {{{"name", "A"}, {"startTime", at(t)}, {"endTime", at(t)}},
         "Giờ kết thúc phải sau giờ bắt đầu"},
    };
    for (auto& [body, msg] : bad) {
        auto r = staff().post_json("/api/exam-rooms", json::serialize(body));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json(), json::value(json::object{{"error", msg}}));
    }
    // The blanks around the name and the applications must be trimmed before they are stored, as
    // the expectations below show.
    auto r = staff().post_json(
        "/api/exam-rooms", json::serialize(json::object{{"name", " Giữa kỳ "},
                                                        {"startTime", "2031-06-01T08:00:00+07:00"},
                                                        {"endTime", "2031-06-01T09:30:00+07:00"},
                                                        {"allowedApps", " code.exe "}}));
    ASSERT_EQ(r.status, 201) << r.body;
    auto room = r.json().as_object();
    EXPECT_EQ(room.at("name"), "Giữa kỳ");
    EXPECT_EQ(room.at("status"), "draft");
    EXPECT_EQ(room.at("gitBranch"), "main");
    EXPECT_EQ(room.at("allowedApps"), "code.exe");
    // Compares instants and not text, so the server is free to write the same time with another
    // offset, such as 01:00:00Z for 08:00:00+07:00.
    EXPECT_EQ(parse_rfc3339(json::value_to<std::string>(room.at("startTime"))),
              parse_rfc3339("2031-06-01T08:00:00+07:00"));
    // The directory is named by the room's number, and serializing the number gives just its
    // digits.
    EXPECT_TRUE(fs::is_directory(upload_ / "exams" / json::serialize(room.at("id"))));
}

// Walks one room through its states: draft, ready, draft again, live, cancelled, deleted. Each
// step relies on the state the one before it left, so the blocks cannot be reordered.
TEST_F(ExamRooms, PublishUnpublishCancelAndEdits) {
    Time t = now();
    // An end in the past, no applications, no students, a blank name.
    auto id = make_room(t - 3h, t - 2h, {});
    // A draft may be left incomplete. This reply is not checked, because the publish below can
    // list the name and the applications as missing only if both blanks were stored.
    staff().patch_json(path(id), R"({"name":"   ","allowedApps":""})");
    auto r = staff().post_json(path(id, "/publish"), "{}");
    EXPECT_EQ(r.status, 400);
    // The four problems come back together in one answer, in this order, and not just the first
    // one found. The start is in the past as well, but that is not an issue.
    EXPECT_EQ(r.json(), json::parse(R"({"error":"Chưa đủ điều kiện","issues":["Thiếu tên phòng thi",
        "Giờ kết thúc phải ở tương lai","Chưa cấu hình ứng dụng được phép khi thi",
        "Chưa có sinh viên trong phòng thi"]})"));

    // Only endTime, earlier than the stored start: refused, nothing changed.
    r = staff().patch_json(path(id), json::serialize(json::object{{"endTime", at(t - 4h)}}));
    EXPECT_EQ(r.json(), json::parse(R"({"error":"Giờ kết thúc phải sau giờ bắt đầu"})"));

    // Five is given twice and the other two are not positive, so one enrolment is written: repeats
    // and numbers below 1 are dropped without failing the request.
    r = staff().post_json(path(id, "/students"), R"({"studentRkIds":[5,5,0,-3]})");
    EXPECT_EQ(r.json(), json::parse(R"({"added":1})"));
    // Clears the issues listed above in one edit; student 5, enrolled just before, clears the last
    // of them.
    staff().patch_json(path(id), json::serialize(json::object{{"name", "Cuối kỳ"},
                                                              {"startTime", at(t + 1h)},
                                                              {"endTime", at(t + 2h)},
                                                              {"allowedApps", "code.exe"}}));
    r = staff().post_json(path(id, "/publish"), "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    // The start is an hour away, so the published room is ready. Further down the same request,
    // with a start one minute ago, shows it as active.
    EXPECT_EQ(r.json().at("displayStatus"), "ready");
    EXPECT_EQ(r.json().at("room").at("status"), "ready");
    EXPECT_EQ(staff().post_json(path(id, "/publish"), "{}").json(),
              json::parse(R"({"error":"Chỉ đẩy được phòng thi ở trạng thái tạm thời"})"));
    EXPECT_EQ(staff().post_json(path(id, "/cancel"), "{}").json(),
              json::parse(R"({"error":"Chỉ hủy được phòng thi đang diễn ra"})"));
    // Published: only the allowed applications change.
    EXPECT_EQ(staff().patch_json(path(id), R"({"name":"x","allowedApps":"a"})").status, 403);
    // A null name counts as not given, so this request changes just the applications and is taken,
    // while the one above with a real name was refused as a whole.
    r = staff().patch_json(path(id), R"({"allowedApps":" word.exe ","name":null})");
    EXPECT_EQ(r.json().at("allowedApps"), "word.exe");
    // Sent as the super-administrator, so that the refusal comes from the room's state and not
    // from the role.
    EXPECT_EQ(as(admin_).del(path(id)).json(),
              json::parse(R"({"error":"Phòng đã đẩy — thu hồi lệnh đẩy trước khi xóa"})"));
    // Back in draft, the start time can be edited again, which the next step needs.
    r = staff().post_json(path(id, "/unpublish"), "{}");
    EXPECT_EQ(r.json().at("displayStatus"), "draft");

    // Straight from draft to live, then cancelled.
    staff().patch_json(path(id), json::serialize(json::object{{"startTime", at(t - 1min)}}));
    r = staff().post_json(path(id, "/publish"), "{}");
    EXPECT_EQ(r.json().at("displayStatus"), "active");
    EXPECT_EQ(staff().post_json(path(id, "/unpublish"), "{}").status, 403);
    EXPECT_EQ(staff().post_json(path(id, "/students"), R"({"studentRkIds":[9]})").json(),
              json::parse(R"({"error":"Phòng thi đã bắt đầu — không thể thêm sinh viên"})"));
    EXPECT_EQ(staff().del(path(id, "/students/5")).status, 403);
    EXPECT_EQ(
        as(admin_).del(path(id)).json(),
        json::parse(R"({"error":"Không thể xóa phòng thi đang diễn ra — hãy hủy phòng trước"})"));
    // Taken just before the request, so that with now() afterwards it brackets the moment of the
    // cancel: cancelling moves the end time, planned for two hours ahead, to the present.
    Time before = now();
    r = staff().post_json(path(id, "/cancel"), "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("displayStatus"), "cancelled");
    auto end = parse_rfc3339(json::value_to<std::string>(r.json().at("room").at("endTime")));
    ASSERT_TRUE(end);
    // One millisecond of slack below, in case the stored end is cut to whole milliseconds and so
    // reads slightly earlier than `before`.
    EXPECT_GE(*end, before - 1ms);
    EXPECT_LE(*end, now());
    EXPECT_EQ(
        staff().patch_json(path(id), R"({"allowedApps":"a"})").json(),
        json::parse(
            R"({"error":"Chỉ sửa được phòng thi ở trạng thái tạm thời hoặc đang sẵn sàng/đang thi"})"));

    // Delete: the super-administrator only (checked before the id), then
    // every row and file of the room goes.
    EXPECT_EQ(staff().del("/api/exam-rooms/999999").status, 403);
    upload(id, "/papers", form({}, {{"pdf", "a.pdf", "%PDF"}}));
    EXPECT_EQ(as(admin_).del(path(id)).json(), json::parse(R"({"ok":true})"));
    EXPECT_FALSE(fs::exists(upload_ / "exams" / std::to_string(id)));
    // Counts cannot be negative, so a sum of zero shows that each of the three tables has no row
    // left for this room. The id is bound three times because the placeholders are positional.
    auto left = db_->query(
        "SELECT (SELECT COUNT(*) FROM exam_rooms WHERE id = ?) + (SELECT COUNT(*) FROM "
        "exam_room_students WHERE exam_room_id = ?) + (SELECT COUNT(*) FROM exam_papers WHERE "
        "exam_room_id = ?)",
        {id, id, id});
    EXPECT_EQ(db::as_int(left->rows[0][0]), 0);
    EXPECT_EQ(staff().get(path(id)).status, 404);
}

// Both races end in an assertion that holds whichever request wins, so the test does not depend on
// timing. What it rules out is a mixed result, such as two successful publishes.
TEST_F(ExamRooms, RacingPublishesAndCancelAgainstSendHaveOneOutcome) {
    Time t = now();
    auto id = make_room(t + 1h, t + 2h);
    // Sized beforehand so that each thread writes its own element and no lock is needed. The
    // threads are joined when the block closes, which makes the read below it sound.
    std::vector<long> statuses(2);
    {
        std::jthread a([&] { statuses[0] = staff().post_json(path(id, "/publish"), "{}").status; });
        std::jthread b([&] { statuses[1] = staff().post_json(path(id, "/publish"), "{}").status; });
    }
    // Either request may win, so the statuses are sorted before they are compared.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<long>{200, 403}));

    // A live room with assigned papers: cancel races a send. Either the send
    // came first (papers stamped, then cancelled) or nothing is stamped.
    auto live = make_room(t - 1min, t + 1h, {11, 12, 13});
    // The paper is uploaded and dealt while the room is a draft. The start is already past, so
    // publishing makes the room live at once and both racing requests can apply to it.
    upload(live, "/papers", form({}, {{"pdf", "a.pdf", "%PDF"}}));
    staff().post_json(path(live, "/assign-random"), "{}");
    staff().post_json(path(live, "/publish"), "{}");
    // A `sent` still at -1 afterwards means that the send was not answered with 200, which is what
    // a cancel that came first may cause.
    long sent = -1, cancelled = -1;
    {
        std::jthread a([&] {
            auto r = staff().post_json(path(live, "/send-papers"), "{}");
            if (r.status == 200) sent = r.json().at("sent").to_number<long>();
        });
        std::jthread b([&] { cancelled = staff().post_json(path(live, "/cancel"), "{}").status; });
    }
    EXPECT_EQ(cancelled, 200);
    // Cancelling sets end_time to the moment of the cancel, so a paper_sent_at later than end_time
    // would be a send that went through on a cancelled room. Stamps from before the cancel are not
    // counted.
    auto stamped = db_->query(
        "SELECT COUNT(*) FROM exam_room_students WHERE exam_room_id = ? AND paper_sent_at IS NOT "
        "NULL AND paper_sent_at > (SELECT end_time FROM exam_rooms WHERE id = ?)",
        {live, live});
    EXPECT_EQ(db::as_int(stamped->rows[0][0]), 0) << "a paper stamped after the cancel";
    // With three students enrolled and dealt, a send reaches all of them or none; 1 or 2 would be
    // a send cut in half by the cancel.
    EXPECT_TRUE(sent == 0 || sent == 3 || sent == -1) << sent;
}

TEST_F(ExamRooms, PapersAndResourcesOnDisk) {
    Time t = now();
    auto id = make_room(t + 1h, t + 2h);
    // Each name tries a rule: an upper-case .PDF is still a PDF, "data/input.txt" loses its
    // folder, and ".." is no usable file name, so that part is dropped and three of the four
    // resources remain. The upload itself still succeeds.
    auto r = upload(id, "/papers",
                    form({}, {{"pdf", "Đề 1.PDF", "%PDF-1.4 one"},
                              {"resources", "data/input.txt", "1 2 3"},
                              {"resources", "chart.PNG", "png"},
                              {"resources", "data.csv", "a,b"},
                              {"resources", "..", "dots"}}));
    ASSERT_EQ(r.status, 201) << r.body;
    auto paper = r.json().as_object();
    // No title was sent, so it is taken from the PDF's name without the extension.
    EXPECT_EQ(paper.at("title"), "Đề 1");
    EXPECT_EQ(paper.at("sortOrder"), 0);
    auto pid = paper.at("id").to_number<std::uint64_t>();
    fs::path pdir = upload_ / "exams" / std::to_string(id) / "papers" / std::to_string(pid);
    EXPECT_EQ(paper.at("pdfPath"), json::value((pdir / "main.pdf").string()));
    EXPECT_EQ(slurp(pdir / "main.pdf"), "%PDF-1.4 one");
    // A reference into `paper`, which is a separate copy of the reply, so it stays valid while `r`
    // is reused below; rid() reads the resource ids from it later.
    auto& res = paper.at("resources").as_array();
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[0].at("fileName"), "input.txt");
    EXPECT_EQ(slurp(pdir / "resources" / "input.txt"), "1 2 3");

    // The title is empty and the name ".pdf" has nothing before its extension, so the title falls
    // back to a fixed text.
    r = upload(id, "/papers", form({{"title", ""}}, {{"pdf", ".pdf", "%PDF"}}));
    EXPECT_EQ(r.json().at("title"), "Gói đề");
    // A paper with no resources has null here and not an empty array, so a reader of the API must
    // accept both.
    EXPECT_EQ(r.json().at("resources"), nullptr);
    r = upload(id, "/papers", form({{"title", " Đề C "}}, {{"pdf", "c.pdf", "%PDF"}}));
    // The order counts up from 0, so the third paper gets 2. Its title shows that a given title is
    // trimmed and wins over the file name.
    EXPECT_EQ(r.json().at("sortOrder"), 2);
    EXPECT_EQ(r.json().at("title"), "Đề C");

    // Refusals leave nothing behind.
    auto dirs = [&] {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(upload_ / "exams" / std::to_string(id) / "papers"))
            n += e.is_directory();
        return n;
    };
    // In turn: a main file that is not named as a PDF, a form with no `pdf` part, a form that
    // breaks off before its closing delimiter, and a body that is no form at all. The last two
    // share one message, since in both the upload cannot be read.
    const std::pair<std::string, const char*> refused[] = {
        {form({}, {{"pdf", "de.docx", "PK"}}), "File đề chính phải là PDF"},
        {form({{"title", "x"}}, {}), "Thiếu file PDF trong gói đề (field: pdf)"},
        {"--b0undary\r\nContent-Disposition: form-data; name=\"pdf\"; "
         "filename=\"a.pdf\"\r\n\r\n%PDF",
         "Không đọc được dữ liệu upload — kiểm tra file PDF"},
        {"not a form", "Không đọc được dữ liệu upload — kiểm tra file PDF"},
    };
    for (auto& [body, msg] : refused) {
        r = upload(id, "/papers", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json(), json::value(json::object{{"error", msg}}));
    }
    // Three uploads succeeded above, so three directories and three papers mean that the refused
    // ones left neither a folder nor a row.
    EXPECT_EQ(dirs(), 3u);
    EXPECT_EQ(json::value_to<std::vector<json::value>>(detail(id).at("papers")).size(), 3u);

    // Resource upload: under `file` when there is no `resources`.
    r = upload(id, "/papers/" + std::to_string(pid) + "/resources",
               form({}, {{"file", "../../escape.txt", "e"}}));
    ASSERT_EQ(r.status, 201) << r.body;
    // The folders in the sent name are cut off, so the file lands in the paper's own resources
    // directory and not two levels above it.
    EXPECT_EQ(r.json().at("fileName"), "escape.txt");
    EXPECT_TRUE(fs::exists(pdir / "resources" / "escape.txt"));
    EXPECT_EQ(upload(id, "/papers/" + std::to_string(pid) + "/resources", form({}, {})).json(),
              json::parse(R"({"error":"Thiếu file tài nguyên"})"));

    // Views and downloads.
    std::string base = path(id, "/papers/" + std::to_string(pid));
    auto view = staff().get(base + "/view").json();
    // The view gives the PDF a fixed name, which differs from the "main.pdf" that the download
    // below uses.
    EXPECT_EQ(view.at("fileName"), "de-thi.pdf");
    EXPECT_EQ(view.at("mime"), "application/pdf");
    EXPECT_EQ(view.at("data"), json::value(auth::base64_encode("%PDF-1.4 one")));
    // Index 0 is input.txt, 1 is chart.PNG and 2 is data.csv, in the order of the upload.
    auto rid = [&](int k) { return json::serialize(res[k].at("id")); };
    auto rview = staff().get(base + "/resources/" + rid(2) + "/view").json();
    // A .csv file is given the general binary type, while chart.PNG below is recognised as an
    // image in spite of its upper-case extension.
    EXPECT_EQ(rview.at("mime"), "application/octet-stream");
    EXPECT_EQ(rview.at("data"), json::value(auth::base64_encode("a,b")));

    auto d = staff().get(base + "/download");
    EXPECT_EQ(d.body, "%PDF-1.4 one");
    EXPECT_EQ(d.header("Content-Disposition"),
              "attachment; filename=\"main.pdf\"; filename*=UTF-8''main.pdf");
    // `view=1` turns the same download from an attachment into an inline answer that carries the
    // file's own type.
    d = staff().get(base + "/download?view=1");
    EXPECT_EQ(d.header("Content-Disposition"),
              "inline; filename=\"main.pdf\"; filename*=UTF-8''main.pdf");
    EXPECT_EQ(d.header("Content-Type"), "application/pdf");
    d = staff().get(base + "/download?kind=resource&view=1&fileId=" + rid(1));
    EXPECT_EQ(d.header("Content-Type"), "image/png");
    EXPECT_EQ(d.header("Content-Disposition"),
              "inline; filename=\"chart.PNG\"; filename*=UTF-8''chart.PNG");
    // With `inline=1` this file is still answered as an attachment.
    d = staff().get(base + "/download?kind=resource&inline=1&fileId=" + rid(2));
    EXPECT_EQ(d.header("Content-Disposition"),
              "attachment; filename=\"data.csv\"; filename*=UTF-8''data.csv");
    EXPECT_EQ(d.body, "a,b");
    // An id that is not a number gets the same answer as a resource that does not exist.
    EXPECT_EQ(staff().get(base + "/download?kind=resource&fileId=x").json(),
              json::parse(R"({"error":"File tài nguyên không tồn tại"})"));
}

TEST_F(ExamRooms, DealSendNowAndOnSchedule) {
    Time t = now();
    // Seven students over three papers do not divide evenly, which shows where the odd one goes.
    auto id = make_room(t + 30min, t + 3h, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(staff().post_json(path(id, "/assign-random"), "{}").json(),
              json::parse(R"({"error":"Chưa có gói đề để chia"})"));
    std::vector<std::uint64_t> papers;
    for (auto name : {"A.pdf", "B.pdf", "C.pdf"})
        papers.push_back(upload(id, "/papers", form({}, {{"pdf", name, "%PDF"}}))
                             .json()
                             .at("id")
                             .to_number<std::uint64_t>());
    EXPECT_EQ(staff().post_json(path(id, "/assign-random"), "{}").json(),
              json::parse(R"({"assigned":7,"packages":3})"));
    std::map<std::uint64_t, int> per_paper;
    for (auto& s : students(id)) per_paper[s.at("assignedPaperId").to_number<std::uint64_t>()]++;
    // 7 = 3 * 2 + 1, so each paper gets two students and the first paper gets the one left over.
    // Which students get which paper is random, so just the totals are compared.
    EXPECT_EQ(per_paper,
              (std::map<std::uint64_t, int>{{papers[0], 3}, {papers[1], 2}, {papers[2], 2}}));

    // Deleting a paper returns its students to unassigned.
    staff().del(path(id, "/papers/" + std::to_string(papers[2])));
    // An unassigned student has no assignedPaperId key at all, so the test asks whether the key is
    // there and not whether it is null. The deleted paper had two students, hence 2 below.
    int unassigned = 0;
    for (auto& s : students(id)) unassigned += !s.as_object().contains("assignedPaperId");
    EXPECT_EQ(unassigned, 2);

    EXPECT_EQ(
        staff().post_json(path(id, "/send-papers"), "{}").json(),
        json::parse(R"({"error":"Chỉ gửi đề khi phòng đã đẩy và trong/ trước khung giờ thi"})"));
    ASSERT_EQ(staff().post_json(path(id, "/publish"), "{}").status, 200);
    EXPECT_EQ(staff().post_json(path(id, "/send-papers"), R"({"scheduledAt":"soon"})").json(),
              json::parse(R"({"error":"scheduledAt không hợp lệ"})"));
    auto r = staff().post_json(path(id, "/send-papers"),
                               json::serialize(json::object{{"scheduledAt", at(t + 1h)}}));
    // Five of the seven still hold a paper, and the two whose paper was deleted have nothing to
    // send. Nothing goes out yet, so `sent` is 0.
    EXPECT_EQ(r.json(), json::parse(R"({"sent":0,"scheduled":5})"));

    // The ticker's routine, called directly at an instant past the schedule.
    std::mutex mu;
    // Keyed by student, so the size is the number of students told about a paper, and clear()
    // below starts a new count.
    std::map<std::int64_t, json::object> pushed;
    // Stands in for the push to the students' machines: it keeps the JSON that would be sent. The
    // lock lets it be called from any thread.
    auto record = [&](std::int64_t student, const exams::PaperSent& sent) {
        std::lock_guard lk(mu);
        pushed[student] = handlers::paper_sent_json(sent);
    };
    // The schedule is t + 1h. At t + 30min nothing is due; at t + 61min, one minute past it, the
    // five papers go. The instant is passed in, so the test does not wait for the clock, and the
    // real time is still too early for the schedule.
    exams::ProcessScheduledExamSends(*db_, record, {}, t + 30min);
    EXPECT_TRUE(pushed.empty());
    exams::ProcessScheduledExamSends(*db_, record, {}, t + 61min);
    ASSERT_EQ(pushed.size(), 5u);
    auto& p = pushed.begin()->second;
    EXPECT_EQ(p.at("examRoomId").to_number<std::uint64_t>(), id);
    EXPECT_EQ(p.at("examName"), "Phòng thi");
    // Paper C was deleted, so whichever student comes first in the map can hold only A or B.
    EXPECT_TRUE(p.at("paperTitle") == "A" || p.at("paperTitle") == "B");
    auto sent_at = json::value_to<std::string>(p.at("paperSentAt"));
    // The time is sent in whole seconds, so there must be no decimal point in it.
    EXPECT_EQ(sent_at.find('.'), std::string::npos) << sent_at;
    // The stamp and the assignment go together: the five students with a paper have been stamped,
    // and the two without one have not.
    for (auto& s : students(id))
        EXPECT_EQ(s.as_object().contains("paperSentAt"), s.as_object().contains("assignedPaperId"));
    pushed.clear();
    exams::ProcessScheduledExamSends(*db_, record, {}, t + 62min);
    EXPECT_TRUE(pushed.empty()) << "sent rows are not sent again by the schedule";

    // After a send, papers and the deal are frozen; sending again works,
    // to the named students only, and a blank schedule sends at once.
    EXPECT_EQ(upload(id, "/papers", form({}, {{"pdf", "D.pdf", "%PDF"}})).status, 403);
    EXPECT_EQ(staff().post_json(path(id, "/assign-random"), "{}").status, 403);
    r = staff().post_json(path(id, "/send-papers"),
                          R"({"scheduledAt":"  ","studentRkIds":[1,99]})");
    auto one = r.json().at("sent").to_number<int>();
    // Student 99 is not enrolled, and student 1 has a paper only if the random deal did not give
    // them the deleted one, so 0 and 1 are both right.
    EXPECT_LE(one, 1);
    EXPECT_EQ(r.json().at("scheduled"), 0);
}

TEST_F(ExamRooms, SubmissionsListDownloadAndBundle) {
    Time t = now();
    // The room has no enrolled students. The submissions are inserted straight into the database,
    // and the files they name are written by hand.
    auto id = make_room(t - 1h, t + 1h, {});
    EXPECT_EQ(staff().get(path(id, "/submissions/download-all")).json(),
              json::parse(R"({"error":"Chưa có bài nộp"})"));
    (void)db_->exec(
        "INSERT INTO students (rk_id, student_code, full_name, email) VALUES (?, ?, ?, ?)",
        {std::int64_t{901}, std::string("SV001"), std::string("Nguyễn Văn A"),
         std::string("a@x.vn")});
    fs::path dir = upload_ / "exams" / std::to_string(id) / "submissions";
    fs::create_directories(dir);
    // One entry has a Windows path separator and the other lies in a .git folder. In the joined
    // archive the first must come out with "/" and the second must be left out.
    write_zip(dir / "a.zip", {{"src\\main.c", "int main(){}"}, {".git/config", "x"}});
    write_zip(dir / "b.zip", {{"b.txt", "b"}});
    std::ofstream(dir / "c.zip") << "not a zip";
    std::uint64_t first_id = 0;
    int k = 0;
    // Two good archives from one student, one file that is no zip, and one path where no file
    // exists, so a single download meets the good and the bad cases together.
    for (auto [student, file] :
         {std::pair{901, "a.zip"}, {901, "b.zip"}, {902, "c.zip"}, {903, "gone.zip"}}) {
        models::ExamSubmission s;
        // `k` counts up, so the submissions are 10, 9, 8 and 7 minutes old, in the order they are
        // inserted. The list gives the newest first, which puts student 903 at index 0 and the
        // first file of 901 at index 3.
        s.created_at = round_ms(t - std::chrono::minutes(10 - k++));
        s.exam_room_id = id;
        s.student_rk_id = student;
        s.file_path = (dir / file).string();
        s.file_name = std::string("20250601_083015_") + file;
        ASSERT_TRUE(db::insert(*db_, s));
        if (!first_id) first_id = s.id;
    }
    json::array list = staff().get(path(id, "/submissions")).json().at("data").as_array();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].at("fullName"), "Nguyễn Văn A");
    EXPECT_EQ(list[3].at("studentCode"), "SV001");
    EXPECT_EQ(list[0].at("studentRkId"), 903);

    // The room in the path is 0, which matches no room made here: the submission is found by its
    // own id.
    auto one = staff().get(path(0, "/submissions/" + std::to_string(first_id) + "/download"));
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.header("Content-Disposition"),
              "attachment; filename=\"20250601_083015_a.zip\"; "
              "filename*=UTF-8''20250601_083015_a.zip");
    // A single download is the student's file as it was handed in, so the backslash is still in
    // the entry's name.
    EXPECT_EQ(read_zip_bytes(one.body).count("src\\main.c"), 1u);

    auto all = staff().get(path(id, "/submissions/download-all"));
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.header("Content-Type"), "application/zip");
    EXPECT_EQ(all.header("Content-Disposition"),
              "attachment; filename=\"Phòng thi_bai_nop.zip\"; "
              "filename*=UTF-8''Ph%C3%B2ng%20thi_bai_nop.zip");
    // Folders are named by student code and full name. The older submission gets the plain name
    // and the later one of the same student gets "_2", so their files cannot overwrite each other.
    // The broken file and the missing one are passed over without failing the download.
    EXPECT_EQ(read_zip_bytes(all.body),
              (std::map<std::string, std::string>{{"SV001_Nguyễn Văn A/src/main.c", "int main(){}"},
                                                  {"SV001_Nguyễn Văn A_2/b.txt", "b"}}));
    // The archive's temporary directory is gone once it was sent.
    std::this_thread::sleep_for(200ms);
    // The client can hold the whole answer before the server has finished tidying up, hence the
    // short pause before looking.
    EXPECT_FALSE(temp_left("exam-bundle-"));

    // Now just the broken file and the missing one are left. The submissions still exist as rows,
    // so the message differs from the one for a room with none.
    fs::remove(dir / "a.zip");
    fs::remove(dir / "b.zip");
    EXPECT_EQ(staff().get(path(id, "/submissions/download-all")).json(),
              json::parse(R"({"error":"không có file bài nộp hợp lệ để gộp"})"));
}

TEST_F(ExamRooms, SearchTakesManyTermsAndClasses) {
    // An ASSERT inside a lambda returns from the lambda and not from the test, so a failed insert
    // is reported but the test goes on.
    auto exec = [&](const char* sql, db::Params p) { ASSERT_TRUE(db_->exec(sql, p)) << sql; };
    for (std::int64_t i = 1; i <= 3; ++i)
        exec("INSERT INTO students (rk_id, student_code, full_name, email) VALUES (?, ?, ?, ?)",
             {7000 + i, "KT" + std::to_string(i), std::string("Trần Thị ") + char('A' + i),
              "t" + std::to_string(i) + "@x.vn"});
    exec(
        "INSERT INTO students (rk_id, student_code, full_name, email) VALUES (?, ?, ?, ?)",
        {std::int64_t{7010}, std::string("ZZ9"), std::string("Phạm Quỳnh"), std::string("q@x.vn")});
    exec("INSERT INTO classes (rk_id, name, class_code) VALUES (?, ?, ?)",
         {std::int64_t{8001}, std::string("Kỹ thuật phần mềm"), std::string("KTPM-01")});
    // Students 7001 and 7002 join the class and 7003 does not. Its code is KT3, which does not
    // contain "KTPM", so it must be absent from the results.
    for (std::int64_t i = 1; i <= 2; ++i)
        exec("INSERT INTO class_students (class_rk_id, student_rk_id) VALUES (?, ?)",
             {std::int64_t{8001}, 7000 + i});

    // `q` goes into the URL as it stands, so it must already be percent-encoded. The first query
    // below decodes to "KTPM; Quỳnh", a line break and "KTPM" again, so a line break separates
    // terms as well as ";" does.
    auto hits = [&](const std::string& q) {
        std::map<std::int64_t, std::string> out;
        auto body = staff().get("/api/exam-rooms/search-students?q=" + q).json();
        for (auto& h : body.at("data").as_array())
            out[h.at("studentRkId").to_number<std::int64_t>()] =
                json::value_to<std::string>(h.at("classCodes"));
        return out;
    };
    // A class-code fragment and a surname fragment, separated by ";", with a
    // repeated term: each student once, class codes joined.
    EXPECT_EQ(
        hits("KTPM%3B%20Qu%E1%BB%B3nh%0AKTPM"),
        (std::map<std::int64_t, std::string>{{7001, "KTPM-01"}, {7002, "KTPM-01"}, {7010, ""}}));
    // Decodes to blanks, a comma and a semicolon. That leaves no term at all, and no term must
    // find nobody rather than everybody.
    EXPECT_EQ(hits("%20%2C%3B%20").size(), 0u);
    EXPECT_EQ(hits("").size(), 0u);
}

// A delete that the database refuses answers 500 and leaves the room or the
// paper whole: rows go in one transaction, and files only after it.
TEST_F(ExamRooms, FailedDeletesKeepRowsAndFiles) {
    Time t = now();
    auto id = make_room(t + 1h, t + 2h);
    auto pid = std::to_string(
        upload(id, "/papers", form({}, {{"pdf", "a.pdf", "%PDF"}, {"resources", "r.txt", "r"}}))
            .json()
            .at("id")
            .to_number<std::uint64_t>());
    fs::path room_dir = upload_ / "exams" / std::to_string(id);
    fs::path paper_dir = room_dir / "papers" / pid;
    // A query that fails gives -1, so it cannot be mistaken for a count of zero.
    auto count = [&](const char* sql) {
        auto r = db_->query(sql, {id});
        return r ? db::as_int(r->rows[0][0]) : -1;
    };
    // Each delete goes with a token that is allowed to make it, so that a refusal can come only
    // from the database.
    const std::pair<std::string, std::string> deletes[] = {
        {path(id, "/papers/" + pid), teacher_},
        {path(id), admin_},
    };
    for (auto& [target, token] : deletes) {
        SCOPED_TRACE(target);
        {
            // While the table is locked, the server's statements on it wait until DB_TIMEOUT, set
            // to 2 seconds in options(), and then fail. The lock ends with this block, before the
            // rows are counted.
            HeldLock lock(*db_, {"LOCK TABLES exam_paper_resources WRITE"}, "UNLOCK TABLES");
            auto r = as(token).del(target);
            EXPECT_EQ(r.status, 500) << r.body;
            EXPECT_FALSE(r.json().at("error").as_string().empty());
            EXPECT_TRUE(fs::exists(paper_dir / "main.pdf"));
            EXPECT_TRUE(fs::exists(paper_dir / "resources" / "r.txt"));
        }
        // The counts are those from before the delete: one room, one paper, and the two students
        // make_room() enrols by default. A lower number would mean that part of the delete had
        // been kept.
        EXPECT_EQ(count("SELECT COUNT(*) FROM exam_rooms WHERE id = ?"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM exam_papers WHERE exam_room_id = ?"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM exam_room_students WHERE exam_room_id = ?"), 2);
    }

    // The same two deletes without the lock. Their success shows that the lock was what made them
    // fail, and that the failed tries left nothing in the way.
    EXPECT_EQ(staff().del(path(id, "/papers/" + pid)).body, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(paper_dir));
    EXPECT_EQ(as(admin_).del(path(id)).body, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(room_dir));
    EXPECT_EQ(count("SELECT COUNT(*) FROM exam_rooms WHERE id = ?"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM exam_room_students WHERE exam_room_id = ?"), 0);
}

// When whether a paper was sent cannot be read, papers stay as they are:
// the change answers the error rather than going ahead or claiming a send.
TEST_F(ExamRooms, PaperGateThatCannotReadAnswersTheError) {
    Time t = now();
    auto id = make_room(t + 1h, t + 2h);
    {
        // Whether a paper has been sent is recorded in this table, so while it is locked the
        // upload's check can get neither a yes nor a no.
        HeldLock lock(*db_, {"LOCK TABLES exam_room_students WRITE"}, "UNLOCK TABLES");
        auto r = upload(id, "/papers", form({}, {{"pdf", "a.pdf", "%PDF"}}));
        EXPECT_EQ(r.status, 500) << r.body;
        auto error = r.json().at("error").as_string();
        EXPECT_FALSE(error.empty());
        // The text looked for says that papers have been sent. It must not appear, because the
        // server could not find that out.
        EXPECT_EQ(error.find("đã được gửi"), std::string::npos) << error;
    }
    auto n = db_->query("SELECT COUNT(*) FROM exam_papers WHERE exam_room_id = ?", {id});
    EXPECT_EQ(db::as_int(n->rows[0][0]), 0);
}

// Counts in answers are rows written: an enrolment the database would not
// write is left out of the deal, the schedule and the students added.
TEST_F(ExamRooms, CountsAreRowsWritten) {
    Time t = now();
    auto id = make_room(t + 1h, t + 2h, {10, 20, 30});
    ASSERT_EQ(upload(id, "/papers", form({}, {{"pdf", "A.pdf", "%PDF"}})).status, 201);
    EXPECT_EQ(staff().post_json(path(id, "/assign-random"), "{}").json(),
              json::parse(R"({"assigned":3,"packages":1})"));
    ASSERT_EQ(staff().post_json(path(id, "/publish"), "{}").status, 200);
    // The row's own id is needed so that the lock below can pick it by primary key and hold
    // student 20's row alone.
    auto row = db_->query(
        "SELECT id FROM exam_room_students WHERE exam_room_id = ? AND student_rk_id = 20", {id});
    auto enrolment = std::to_string(db::as_uint(row->rows[0][0]));
    auto room = std::to_string(id);

    // Student 20's row, and the place where student 15 would go, are held.
    HeldLock lock(*db_,
                  {"START TRANSACTION",
                   "SELECT id FROM exam_room_students WHERE id = " + enrolment + " FOR UPDATE",
                   "SELECT id FROM exam_room_students WHERE exam_room_id = " + room +
                       " AND student_rk_id = 15 FOR UPDATE"},
                  "ROLLBACK");
    // Three students hold a paper, but the update of student 20's row waits on the lock until it
    // times out, so two are scheduled. The request still succeeds for the others.
    EXPECT_EQ(staff()
                  .post_json(path(id, "/send-papers"),
                             json::serialize(json::object{{"scheduledAt", at(t + 90min)}}))
                  .json(),
              json::parse(R"({"sent":0,"scheduled":2})"));
    // A schedule is not yet a send, so the papers may still be dealt again. Student 20's row is
    // still held, which makes it two once more.
    EXPECT_EQ(staff().post_json(path(id, "/assign-random"), "{}").json(),
              json::parse(R"({"assigned":2,"packages":1})"));
    // Student 15 has no row, but in InnoDB a FOR UPDATE read that finds nothing can lock the gap
    // where the row would go, here between 10 and 20. Inserting 15 therefore waits and fails,
    // while 25 falls between 20 and 30 and is written. The lock is held until the test ends.
    EXPECT_EQ(staff().post_json(path(id, "/students"), R"({"studentRkIds":[15,25]})").json(),
              json::parse(R"({"added":1})"));
}

// Every download names its file for browsers too (filename*, RFC 5987),
// while `filename` stays as it was; a paper's view is streamed from its file
// as the same JSON the writer would make.
TEST_F(ExamRooms, DownloadsNameTheirFilesForBrowsers) {
    // Holds what a header has trouble with: letters outside ASCII, double quotes, a semicolon and
    // spaces.
    const std::string resource = "Tài liệu \"ôn\"; đề 1.txt";
    const std::string resource_star =
        "filename*=UTF-8''T%C3%A0i%20li%E1%BB%87u%20%22%C3%B4n%22%3B%20%C4%91%E1%BB%81%201.txt";
    const std::string submission = "Bài làm \"A\"; Nguyễn.zip";

    Time t = now();
    // Created by hand because make_room() gives its rooms a fixed name, and this test needs quotes
    // and a semicolon in it.
    auto r = staff().post_json("/api/exam-rooms",
                               json::serialize(json::object{{"name", "Phòng \"A\"; ca 1"},
                                                            {"startTime", at(t - 1h)},
                                                            {"endTime", at(t + 1h)},
                                                            {"allowedApps", "code.exe"}}));
    ASSERT_EQ(r.status, 201) << r.body;
    auto id = r.json().at("id").to_number<std::uint64_t>();
    staff().post_json(path(id, "/students"), R"({"studentRkIds":[61]})");
    auto pid = upload(id, "/papers", form({{"title", "Đề \"1\""}}, {{"pdf", "a.pdf", "%PDF"}}))
                   .json()
                   .at("id")
                   .to_number<std::uint64_t>();
    // Past one chunk of the view's encoder, and not a multiple of three.
    std::string content(3 * 64 * 1024 * 2 + 2, '\0');
    // 131 and 251 have no common factor, so the bytes run through the 251 values from 0 to 250,
    // zero bytes included, before they repeat. The chunk size is no multiple of 251, so chunks
    // swapped or repeated by the encoder would change the result. The length, 393218, leaves 2
    // over when divided by 3, so the encoding must end in padding.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    fs::path file = upload_ / "exams" / std::to_string(id) / "odd.txt";
    std::ofstream(file, std::ios::binary) << content;
    // The row is inserted directly because form() does not escape quotes, so this file name could
    // not go through an upload.
    models::ExamPaperResource res;
    res.exam_paper_id = pid;
    res.file_path = file.string();
    res.file_name = resource;
    ASSERT_TRUE(db::insert(*db_, res));
    // The steps have to come in this order: the paper is dealt, the room is published, and then
    // the paper is sent. The student's download below is asked for after the send.
    ASSERT_EQ(staff().post_json(path(id, "/assign-random"), "{}").status, 200);
    ASSERT_EQ(staff().post_json(path(id, "/publish"), "{}").status, 200);
    ASSERT_EQ(staff().post_json(path(id, "/send-papers"), "{}").json().at("sent"), 1);

    fs::path zip = upload_ / "exams" / std::to_string(id) / "sub.zip";
    write_zip(zip, {{"main.c", "int main(){}"}});
    models::ExamSubmission sub;
    sub.exam_room_id = id;
    sub.student_rk_id = 61;
    sub.file_path = zip.string();
    sub.file_name = submission;
    ASSERT_TRUE(db::insert(*db_, sub));

    std::string staff_file =
        path(id, "/papers/" + std::to_string(pid) +
                     "/download?kind=resource&fileId=" + std::to_string(res.id));
    std::string student_file =
        "/api/student/exam/download?studentRkId=61&kind=resource&fileId=" + std::to_string(res.id);
    // In an attachment, `filename` is written in query style, with "+" for a space, while
    // `filename*` uses %20. The two forms must not be made alike.
    const std::string attachment =
        "attachment; filename=\"T%C3%A0i+li%E1%BB%87u+%22%C3%B4n%22%3B+%C4%91%E1%BB%81+1.txt\"; " +
        resource_star;
    // For an inline view, `filename` keeps the letters as they are and puts a backslash before
    // each quote.
    const std::string inline_view =
        "inline; filename=\"Tài liệu \\\"ôn\\\"; đề 1.txt\"; " + resource_star;
    // Staff and student downloads of the same resource must carry identical headers. In the joined
    // archive's name the quotes of the room's name become underscores, while the semicolon stays.
    const std::pair<std::string, std::string> routes[] = {
        {staff_file, attachment},
        {staff_file + "&view=1", inline_view},
        {student_file, attachment},
        {student_file + "&view=1", inline_view},
        {path(id, "/submissions/" + std::to_string(sub.id) + "/download"),
         "attachment; filename=\"B%C3%A0i+l%C3%A0m+%22A%22%3B+Nguy%E1%BB%85n.zip\"; "
         "filename*=UTF-8''B%C3%A0i%20l%C3%A0m%20%22A%22%3B%20Nguy%E1%BB%85n.zip"},
        {path(id, "/submissions/download-all"),
         "attachment; filename=\"Phòng _A_; ca 1_bai_nop.zip\"; "
         "filename*=UTF-8''Ph%C3%B2ng%20_A_%3B%20ca%201_bai_nop.zip"},
    };
    for (auto& [route, header] : routes) {
        SCOPED_TRACE(route);
        // The student route is called with a plain client that carries no staff token.
        auto d = route.starts_with("/api/student") ? Client(server_->base_url()).get(route)
                                                   : staff().get(route);
        EXPECT_EQ(d.status, 200) << d.body;
        EXPECT_EQ(d.header("Content-Disposition"), header);
    }

    auto view = staff().get(path(
        id, "/papers/" + std::to_string(pid) + "/resources/" + std::to_string(res.id) + "/view"));
    EXPECT_EQ(view.status, 200);
    EXPECT_EQ(view.header("Content-Type"), "application/json");
    // The body is compared as text and not as parsed JSON, so the order of the keys and the
    // escaping of the quotes in the name must match what the serializer writes.
    EXPECT_EQ(view.body, json::serialize(json::object{{"title", resource},
                                                      {"fileName", resource},
                                                      {"mime", "text/plain; charset=utf-8"},
                                                      {"data", auth::base64_encode(content)}}));
    // The encoded copy is gone once sent.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(temp_left("exam-view-"));
}

// Beyond BUNDLE_CONCURRENCY builds at once, a download of all submissions is
// turned away with 503 and a time to come back.
TEST_F(ExamRooms, BundlesBeyondTheLimitAreTurnedAway) {
    Time t = now();
    auto id = make_room(t - 1h, t + 1h, {});
    fs::path dir = upload_ / "exams" / std::to_string(id) / "submissions";
    fs::create_directories(dir);
    // Bytes that do not compress keep the one build busy for a while.
    std::string noise(24 << 20, '\0');
    // The generator's state must not be zero, since shifts and exclusive-ors would keep it at zero
    // for good. A fixed start gives the same bytes on every run.
    std::uint64_t x = 88172645463325252ull;
    for (auto& c : noise) {
        // One xorshift step. The low byte of the state becomes the next byte of the 24 MiB, cheap
        // to make but with no pattern a compressor can use.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    write_zip(dir / "big.zip", {{"data.bin", noise}});
    models::ExamSubmission s;
    s.exam_room_id = id;
    s.student_rk_id = 71;
    s.file_path = (dir / "big.zip").string();
    s.file_name = "big.zip";
    ASSERT_TRUE(db::insert(*db_, s));

    // Sized beforehand, so the references the threads hold stay valid and each thread writes its
    // own element.
    std::vector<HttpResponse> answers(4);
    {
        // The vector of threads is destroyed at the end of the block, which joins them all, so the
        // four answers are complete before they are read.
        std::vector<std::jthread> clients;
        for (auto& a : answers)
            clients.emplace_back(
                [&a, p = path(id, "/submissions/download-all")] { a = staff().get(p); });
    }
    int built = 0, turned_away = 0;
    for (auto& a : answers) {
        if (a.status == 200) ++built;
        if (a.status != 503) continue;
        ++turned_away;
        EXPECT_EQ(a.header("Retry-After"), "5");
        EXPECT_EQ(a.json(), json::parse(R"({"error":"Máy chủ đang tạo quá nhiều file zip gộp — )"
                                        R"(vui lòng thử lại sau ít phút"})"));
    }
    // The exact split depends on timing: a request that arrives after the first build has finished
    // may be built too. What must hold is that at least one got the archive, at least one was
    // turned away, and none ended in another status such as 500.
    EXPECT_GE(built, 1);
    EXPECT_GE(turned_away, 1);
    EXPECT_EQ(built + turned_away, 4);
}
