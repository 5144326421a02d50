// The student's side of an exam over HTTP and the socket: the state across
// the exam's life, the paper's files, downloads, submissions, and the staff's
// archive of what was handed in.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <thread>

#include "core/time.hpp"
#include "support/form_data.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"
#include "support/zip_files.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

// The tests share one server, one database and one upload directory, kept in static members:
// options() sets up the directory before the server starts, and prepare() then connects to that
// server's database. Because rows outlive a test, each test has students of its own (41, 51, 601
// to 640) and counts rows by student. A new test needs ids that no other test uses.
class StudentExam : public ServerSuite<StudentExam> {
  public:
    static ServerOptions options() {
        // Made here because the server is told of the path through its environment, and the tests
        // look into the same directory afterwards.
        upload_ = temp_dir("student-exam");
        ServerOptions o;
        // A short DB_TIMEOUT lets a lock held by the test fail a save quickly.
        o.env = {{"UPLOAD_DIR", upload_.string()}, {"DB_TIMEOUT", "2"}};
        return o;
    }
    static void prepare(ServerProcess& server) {
        // A connection of the test's own to the server's database, for counting rows and for
        // holding locks against the server.
        db_ = connect_database(server.db_name());
        teacher_ = make_staff_token(*db_, "teacher@school.edu.vn");
    }
    static void TearDownTestSuite() {
        // The base ends the server first, so that nothing writes to the directory while it is
        // being removed. The error code keeps a failed removal from throwing.
        ServerSuite<StudentExam>::TearDownTestSuite();
        db_.reset();
        std::error_code ec;
        fs::remove_all(upload_, ec);
    }

  protected:
    // Carries the teacher's token, whereas agent() sends none: the student's routes go by
    // studentRkId alone.
    static Client staff() { return client(teacher_); }
    static Client agent() { return Client(server_->base_url()); }
    static json::value state(std::int64_t sid) {
        return agent().get("/api/student/exam?studentRkId=" + std::to_string(sid)).json();
    }
    // The uploaded name is always "bai.zip". The content is passed as it is, so a test may send
    // something that is not an archive.
    static HttpResponse submit(std::int64_t sid, const std::string& content) {
        return agent().request(
            "POST", "/api/student/exam/submit",
            form({{"studentRkId", std::to_string(sid)}}, {{"submission", "bai.zip", content}}),
            kMultipart);
    }

    // Static because the hooks that fill them are static; inline lets them be defined inside the
    // class.
    static inline fs::path upload_;
    static inline std::unique_ptr<db::Database> db_;
    static inline std::string teacher_;
};

TEST_F(StudentExam, AcrossTheExamsLife) {
    // A missing, a zero and a non-numeric id all get the same answer.
    for (auto q : {"", "?studentRkId=0", "?studentRkId=abc"})
        EXPECT_EQ(agent().get(std::string("/api/student/exam") + q).json(),
                  json::parse(R"({"error":"studentRkId required"})"));

    // Far enough ahead for the room to be filled, dealt and published before it starts, so that
    // the state can be checked on both sides of the start. A much slower set-up would break the
    // check made before it.
    Time start = now() + 1500ms;
    auto r = staff().post_json(
        "/api/exam-rooms", json::serialize(json::object{{"name", "Lập trình C"},
                                                        {"startTime", format_rfc3339(start)},
                                                        {"endTime", format_rfc3339(start + 1h)},
                                                        {"allowedApps", "code.exe"},
                                                        {"quizUrl", "https://quiz.example/1"}}));
    // The id is a JSON number, so serializing it gives the bare digits for the path.
    std::string room = "/api/exam-rooms/" + json::serialize(r.json().at("id"));
    staff().post_json(room + "/students", R"({"studentRkIds":[41]})");
    // The field "resources" is sent twice, once for each file, and both files end up on the same
    // paper.
    auto paper = staff()
                     .request("POST", room + "/papers",
                              form({{"title", "Đề A"}}, {{"pdf", "a.pdf", "%PDF-A"},
                                                         {"resources", "input.txt", "1 2"},
                                                         {"resources", "chart.png", "png"}}),
                              kMultipart)
                     .json();
    auto other = staff()
                     .request("POST", room + "/papers",
                              form({}, {{"pdf", "b.pdf", "%PDF-B"}, {"resources", "x.txt", "x"}}),
                              kMultipart)
                     .json();
    // One paper only, so the deal is known.
    staff().del(room + "/papers/" + json::serialize(other.at("id")));
    // The paper is dealt before the room is published; it still reaches the student only with
    // send-papers further down.
    ASSERT_EQ(staff().post_json(room + "/assign-random", "{}").status, 200);
    ASSERT_EQ(staff().post_json(room + "/publish", "{}").status, 200);

    // Published, but not yet started: the student sees no exam.
    EXPECT_EQ(state(41), json::parse(R"({"active":false})"));
    // The 50 ms put the request safely past the start.
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(start) + 50ms);
    auto st = state(41).as_object();
    EXPECT_EQ(st.at("active"), true);
    // The exam runs while the paper is held back: the state says so and leaves paperId out, and
    // the two requests below are both refused, each with its own message.
    EXPECT_EQ(st.at("paperSent"), false);
    EXPECT_EQ(st.at("submitted"), false);
    EXPECT_EQ(st.at("quizUrl"), "https://quiz.example/1");
    EXPECT_FALSE(st.contains("paperId"));
    EXPECT_EQ(agent().get("/api/student/exam/paper-files?studentRkId=41").json(),
              json::parse(R"({"error":"Chưa có đề được gửi"})"));
    EXPECT_EQ(agent().get("/api/student/exam/download?studentRkId=41").json(),
              json::parse(R"({"error":"Không có quyền"})"));

    // A submission before any paper was sent is accepted.
    auto s1 = submit(41, zip_bytes({{"a.c", "first"}}));
    ASSERT_EQ(s1.status, 200) << s1.body;
    // The stored name is the server's and ends in the student's id; the name that was uploaded is
    // not kept. It is remembered to show later that this file survives the next submissions.
    auto first_name = json::value_to<std::string>(s1.json().at("fileName"));
    EXPECT_TRUE(first_name.ends_with("_41.zip")) << first_name;

    // The agent's socket hears of the paper when it is sent.
    WsClient ws;
    // A false result means that the connection was made. It has to exist before the papers are
    // sent, or the event would have no one to reach.
    ASSERT_FALSE(ws.connect(server_->port(), "/ws?role=student&studentId=41"));
    // Gives the server time to register the socket before it is asked who is online.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(staff().get(room + "/online-students").json(),
              json::parse(R"({"onlineStudentIds":[41]})"));
    EXPECT_EQ(staff().post_json(room + "/send-papers", "{}").json(),
              json::parse(R"({"sent":1,"scheduled":0})"));
    auto msg = ws.receive();
    ASSERT_TRUE(msg);
    auto event = json::parse(*msg);
    EXPECT_EQ(event.at("event"), "exam:paper-sent");
    EXPECT_EQ(event.at("data").at("paperTitle"), "Đề A");

    st = state(41).as_object();
    EXPECT_EQ(st.at("paperSent"), true);
    EXPECT_EQ(st.at("paperTitle"), "Đề A");
    // True because of the submission made before the paper was sent.
    EXPECT_EQ(st.at("submitted"), true);
    auto files = agent().get("/api/student/exam/paper-files?studentRkId=41").json();
    EXPECT_EQ(files.at("pdfUrl"), "/api/student/exam/download?studentRkId=41&kind=pdf&view=1");
    auto res = files.at("resources").as_array();
    ASSERT_EQ(res.size(), 2u);
    auto rid = json::serialize(res[0].at("id"));
    // The two links differ in "view=1" alone: with it the file is for viewing, without it for
    // saving.
    EXPECT_EQ(res[0].at("url"),
              json::value("/api/student/exam/download?studentRkId=41&kind=resource&fileId=" + rid +
                          "&view=1"));
    EXPECT_EQ(res[0].at("downloadUrl"),
              json::value("/api/student/exam/download?studentRkId=41&kind=resource&fileId=" + rid));

    // Without a kind the paper's PDF is served, as an attachment named "main.pdf" whatever the
    // teacher's file was called.
    auto d = agent().get("/api/student/exam/download?studentRkId=41");
    EXPECT_EQ(d.body, "%PDF-A");
    EXPECT_EQ(d.header("Content-Disposition"),
              "attachment; filename=\"main.pdf\"; filename*=UTF-8''main.pdf");
    d = agent().get("/api/student/exam/download?studentRkId=41&kind=pdf&view=1");
    EXPECT_EQ(d.header("Content-Type"), "application/pdf");
    // The second resource is chart.png, so the resources come back in the order they were uploaded
    // and the type fits the file.
    d = agent().get("/api/student/exam/download?studentRkId=41&kind=resource&view=1&fileId=" +
                    json::serialize(res[1].at("id")));
    EXPECT_EQ(d.header("Content-Type"), "image/png");
    // A resource of another paper is not the student's.
    auto foreign = db_->query("SELECT MAX(id) FROM exam_paper_resources");
    // An id beyond every stored resource: if the highest is 5, this asks for 1005.
    auto fid = std::to_string(db::as_uint(foreign->rows[0][0]) + 1000);
    EXPECT_EQ(
        agent().get("/api/student/exam/download?studentRkId=41&kind=resource&fileId=" + fid).json(),
        json::parse(R"({"error":"File không tồn tại"})"));

    // Submitting again, twice at once: one row, the files stay.
    std::this_thread::sleep_for(1s);
    // Each thread writes an element of its own, so no lock is needed. The jthreads join when the
    // scope closes, before the statuses are read.
    std::vector<long> statuses(2);
    {
        std::jthread a([&] {
            statuses[0] = submit(41, zip_bytes({{"src/main.c", "final"}})).status;
        });
        std::jthread b([&] {
            statuses[1] = submit(41, zip_bytes({{"src/main.c", "final"}})).status;
        });
    }
    EXPECT_EQ(statuses, (std::vector<long>{200, 200}));
    auto rows = db_->query("SELECT COUNT(*) FROM exam_submissions WHERE student_rk_id = 41");
    // Three submissions were accepted by now, and the student still has one row.
    EXPECT_EQ(db::as_int(rows->rows[0][0]), 1);
    auto sub_dir = upload_ / "exams" / json::serialize(r.json().at("id")) / "submissions" / "41";
    // Replacing the row does not delete the file that the earlier one pointed to.
    EXPECT_TRUE(fs::exists(sub_dir / first_name));
    auto all = staff().get(room + "/submissions/download-all");
    // The archive holds the latest submission, unpacked into a folder; "a.c" from the first one
    // must not be in it.
    EXPECT_EQ(read_zip_bytes(all.body),
              (std::map<std::string, std::string>{{"sinh_vien/src/main.c", "final"}}));

    // The id is given in the query string here, so the missing file is what is left to complain
    // about.
    EXPECT_EQ(
        agent()
            .request("POST", "/api/student/exam/submit?studentRkId=41", form({}, {}), kMultipart)
            .json(),
        json::parse(R"({"error":"Thiếu file nộp bài"})"));

    // Once cancelled, the exam is over for the student.
    ASSERT_EQ(staff().post_json(room + "/cancel", "{}").status, 200);
    EXPECT_EQ(state(41), json::parse(R"({"active":false})"));
    // "x" is no archive, yet the answer is about the exam's time, so that is checked before the
    // content.
    EXPECT_EQ(submit(41, "x").json(), json::parse(R"({"error":"Không trong giờ thi"})"));
    // Without an id the answer is about the id, even though the exam is over: the id is checked
    // first.
    EXPECT_EQ(agent().request("POST", "/api/student/exam/submit", form({}, {}), kMultipart).json(),
              json::parse(R"({"error":"studentRkId required"})"));
}

// A submission whose row cannot be written answers 500 and leaves the
// database and the student's folder as they were: the earlier submission
// keeps its row and its file, and no new or half-written file stays.
// A room's students hand in at the same moment, twice: every hand-in is
// stored (replacing the student's earlier one), none refused by the lock
// cycle that deleting a student's rows by range used to make.
TEST_F(StudentExam, AWholeRoomHandsInAtOnce) {
    // The room's window reaches an hour either way, so the exam is live as soon as it is
    // published.
    Time t = now();
    auto r = staff().post_json("/api/exam-rooms",
                               json::serialize(json::object{{"name", "Nộp cùng lúc"},
                                                            {"startTime", format_rfc3339(t - 1h)},
                                                            {"endTime", format_rfc3339(t + 1h)},
                                                            {"allowedApps", "code.exe"}}));
    ASSERT_EQ(r.status, 201) << r.body;
    std::string room = "/api/exam-rooms/" + json::serialize(r.json().at("id"));
    json::array ids;
    for (std::int64_t sid = 601; sid <= 640; ++sid) ids.push_back(sid);
    ASSERT_EQ(
        staff()
            .post_json(room + "/students", json::serialize(json::object{{"studentRkIds", ids}}))
            .status,
        200);
    ASSERT_EQ(staff().post_json(room + "/publish", "{}").status, 200);
    const std::string zip = zip_bytes({{"main.c", "int main(void) { return 0; }"}});

    // The first round stores new submissions and the second replaces them, so both paths run under
    // load.
    for (int round = 0; round < 2; ++round) {
        // Sized before the threads start, so each can write its own element without the vector
        // moving. The index is captured by value because the loop goes on changing it.
        std::vector<int> status(40);
        std::vector<std::thread> hands;
        for (int i = 0; i < 40; ++i)
            hands.emplace_back([&, i] { status[i] = submit(601 + i, zip).status; });
        // All threads must be done before a status is read.
        for (auto& h : hands) h.join();
        for (int i = 0; i < 40; ++i) EXPECT_EQ(status[i], 200) << "student " << 601 + i;
    }
    auto rows = db_->query(
        "SELECT COUNT(*), COUNT(DISTINCT student_rk_id) FROM exam_submissions WHERE "
        "student_rk_id BETWEEN 601 AND 640");
    ASSERT_TRUE(rows.ok());
    // Eighty submissions leave 40 rows. With 40 distinct students among them as well, each has
    // exactly one; either count alone would not prove that.
    EXPECT_EQ(db::as_int(rows->rows[0][0]), 40);
    EXPECT_EQ(db::as_int(rows->rows[0][1]), 40);
}

TEST_F(StudentExam, FailedSaveKeepsTheEarlierSubmission) {
    Time t = now();
    auto r = staff().post_json("/api/exam-rooms",
                               json::serialize(json::object{{"name", "Lưu bài"},
                                                            {"startTime", format_rfc3339(t - 1h)},
                                                            {"endTime", format_rfc3339(t + 1h)},
                                                            {"allowedApps", "code.exe"}}));
    ASSERT_EQ(r.status, 201) << r.body;
    std::string room_id = json::serialize(r.json().at("id"));
    std::string room = "/api/exam-rooms/" + room_id;
    // The single student of this test, which lets the folder and the row be compared as wholes.
    staff().post_json(room + "/students", R"({"studentRkIds":[51]})");
    ASSERT_EQ(staff().post_json(room + "/publish", "{}").status, 200);

    auto first = submit(51, zip_bytes({{"a.c", "first"}}));
    ASSERT_EQ(first.status, 200) << first.body;
    auto first_name = json::value_to<std::string>(first.json().at("fileName"));
    auto folder = upload_ / "exams" / room_id / "submissions" / "51";
    // A set, so the order in which the directory is listed does not matter. The iterator throws if
    // the folder is missing, so this is called only after the first submission has created it.
    auto files = [&] {
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    };
    // A list and not a set, so that a second row with the same file name would show.
    auto rows = [&] {
        std::vector<std::string> names;
        auto q = db_->query("SELECT file_name FROM exam_submissions WHERE student_rk_id = 51");
        for (auto& row : q->rows) names.push_back(db::as_string(row[0]));
        return names;
    };

    std::this_thread::sleep_for(1s);  // the next stored name differs
    {
        // The server's write waits for this lock until its DB_TIMEOUT of 2 seconds runs out, which
        // turns the submission into a 500.
        HeldLock lock(*db_, {"LOCK TABLES exam_submissions WRITE"}, "UNLOCK TABLES");
        auto again = submit(51, zip_bytes({{"a.c", "second"}}));
        EXPECT_EQ(again.status, 500) << again.body;
        EXPECT_EQ(again.json(), json::parse(R"({"error":"Lưu bài thất bại"})"));
        // Checked while the lock is still held: the new file must be gone by the time the 500
        // arrives, not at some later clean-up.
        EXPECT_EQ(files(), std::set<std::string>{first_name});
    }
    // Asked once the lock is released, because it reads the locked table. The earlier row must
    // have survived the failed replacement.
    EXPECT_EQ(rows(), std::vector<std::string>{first_name});
    EXPECT_EQ(files(), std::set<std::string>{first_name});

    // Once the database answers, the next submission replaces the row and
    // the first file stays.
    auto third = submit(51, zip_bytes({{"a.c", "third"}}));
    ASSERT_EQ(third.status, 200) << third.body;
    auto third_name = json::value_to<std::string>(third.json().at("fileName"));
    EXPECT_EQ(rows(), std::vector<std::string>{third_name});
    // The name of the failed second submission appears nowhere; only the two that were accepted
    // have files.
    EXPECT_EQ(files(), (std::set<std::string>{first_name, third_name}));
}
