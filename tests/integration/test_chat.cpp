// Chat between staff and students over HTTP, with the live pushes seen by
// real socket clients.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Runs staff and student chat against one server shared by the suite, checking HTTP replies,
// socket pushes and stored rows against each other. Staff calls carry a token, while student calls
// name the student by studentRkId alone. Of the two staff accounts one has a full name and the
// other has none, which brings out the name fall-backs. Tests use separate student ids because the
// rows of earlier tests stay in the database.
class Chat : public ServerSuite<Chat> {
  public:
    static ServerOptions options() { return {}; }
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name()).release();
        // The tokens come first: the UPDATE and the id lookups below need the account rows to
        // exist.
        named_ = make_staff_token(*db_, "named@school.edu.vn");
        unnamed_ = make_staff_token(*db_, "unnamed@school.edu.vn");
        must(db_->exec("UPDATE staff_accounts SET full_name = 'Cô Lan' WHERE email = ?",
                       {std::string("named@school.edu.vn")}));
        named_id_ = staff_id("named@school.edu.vn");
        unnamed_id_ = staff_id("unnamed@school.edu.vn");
    }

  protected:
    // Turns a failed database call into an exception carrying its message, so a broken setup ends
    // the test there instead of showing up later as a wrong expectation.
    template <class R>
    static void must(const R& r) {
        if (!r) throw std::runtime_error(r.error().message);
    }
    // An address without an account makes at(0) throw, so no test goes on with a made-up id.
    static std::uint64_t staff_id(const std::string& email) {
        auto rows = db_->query("SELECT id FROM staff_accounts WHERE email = ?", {email});
        return db::as_uint(rows->rows.at(0).at(0));
    }
    static Client as(const std::string& token) { return client(token); }
    static HttpResponse staff_send(const std::string& token, std::int64_t student,
                                   const std::string& body) {
        return as(token).post_json(
            "/api/chat/messages",
            json::serialize(json::object{{"studentRkId", student}, {"body", body}}));
    }
    // With staff 0 the staffId key is left out altogether, which leaves the choice of the
    // recipient to the server.
    static HttpResponse student_send(std::int64_t student, std::uint64_t staff,
                                     const std::string& body) {
        json::object o{{"studentRkId", student}, {"body", body}};
        if (staff) o["staffId"] = staff;
        return as("").post_json("/api/student/chat/messages", json::serialize(o));
    }
    // Reading has a side effect: it marks the staff's messages as read, so a second call can give
    // a different answer. extra is appended to the query as it is and must begin with an
    // ampersand.
    static json::value student_read(std::int64_t student, std::string extra = "") {
        return as("")
            .get("/api/student/chat/messages?studentRkId=" + std::to_string(student) + extra)
            .json();
    }
    static json::value student_conversations(std::int64_t student) {
        return as("")
            .get("/api/student/chat/conversations?studentRkId=" + std::to_string(student))
            .json();
    }
    // connect returns an error that is false on success. A failed connect is recorded but does not
    // stop the test, and the client is returned either way.
    static std::unique_ptr<WsClient> socket(const std::string& target) {
        auto c = std::make_unique<WsClient>();
        EXPECT_FALSE(c->connect(server_->port(), target));
        return c;
    }
    // Gives an empty object when nothing arrives within 5 seconds. Looking up a key with [] then
    // yields null, so the comparison fails instead of crashing.
    static json::object next(WsClient& c) {
        auto m = c.receive(5s);
        return m ? json::parse(*m).as_object() : json::object{};
    }
    // Polls the staff's student search, up to 100 tries with 20 ms between them, until the socket
    // is registered. The student needs a row that the search finds by this number, as the code
    // SV301 does for 301.
    static bool wait_online(std::int64_t student) {
        for (int i = 0; i < 100; ++i) {
            auto r = as(named_).get("/api/chat/students?q=" + std::to_string(student)).json();
            auto& list = r.at("data").as_array();
            if (!list.empty() && list[0].at("online").as_bool()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Stores `n` alternating messages of one conversation directly.
    static void seed(std::uint64_t staff, std::int64_t student, int n) {
        // Even numbers come from the student and odd ones from the staff, so 250 messages start
        // with the student's m0 and end with the staff's m249.
        for (int i = 0; i < n; ++i)
            must(
                db_->exec("INSERT INTO chat_messages (created_at, staff_id, student_rk_id, "
                          "sender_role, body) VALUES (NOW(3), ?, ?, ?, ?)",
                          {staff, student, std::string(i % 2 ? "staff" : "student"),
                           "m" + std::to_string(i)}));
    }

    static inline db::Database* db_ = nullptr;
    static inline std::string named_, unnamed_;
    static inline std::uint64_t named_id_ = 0, unnamed_id_ = 0;
};

// Follows one message through the reply, the push, both conversation lists and two reads. It must
// run before the other tests write as the named staff member, since it expects that account to
// have a single conversation.
TEST_F(Chat, StaffMessageReachesTheStudentAndIsReadOnce) {
    must(
        db_->exec("INSERT INTO students (rk_id, student_code, full_name, email) VALUES "
                  "(301, 'SV301', 'Nguyễn Văn An', 'an@st.edu.vn')"));
    auto agent = socket("/ws?studentId=301");
    // Sending before the socket is registered would lose the push that is checked below.
    ASSERT_TRUE(wait_online(301));

    auto sent = staff_send(named_, 301, "  Xin chào  ");
    ASSERT_EQ(sent.status, 200) << sent.body;
    auto view = sent.json().at("data").as_object();
    // The spaces around the text are trimmed before it is stored and pushed.
    EXPECT_EQ(view.at("body"), "Xin chào");
    EXPECT_EQ(view.at("senderRole"), "staff");
    EXPECT_EQ(view.at("staffName"), "Cô Lan");
    EXPECT_EQ(view.at("readAt"), nullptr);
    // targetStaffId belongs to messages sent by a student; a staff message must not carry it.
    EXPECT_FALSE(view.contains("targetStaffId"));
    auto push = next(*agent);
    EXPECT_EQ(push["event"], "chat:message");
    // The pushed data must equal the reply to the sender in every field.
    EXPECT_EQ(push["data"], view);

    auto convs = student_conversations(301).at("data").as_array();
    ASSERT_EQ(convs.size(), 1u);
    EXPECT_EQ(convs[0].at("staffId"), named_id_);
    EXPECT_EQ(convs[0].at("staffName"), "Cô Lan");
    EXPECT_EQ(convs[0].at("staffEmail"), "named@school.edu.vn");
    EXPECT_EQ(convs[0].at("lastMessage"), "Xin chào");
    // Getting the push does not count as reading, and neither does listing the conversations: the
    // read just below still finds readAt null.
    EXPECT_EQ(convs[0].at("unread"), 1);

    // The first read shows the message as it was before being marked, with readAt null. Only the
    // second read shows the time.
    auto first = student_read(301);
    EXPECT_EQ(first.at("replyStaffId"), named_id_);
    ASSERT_EQ(first.at("data").as_array().size(), 1u);
    EXPECT_EQ(first.at("data").at(0).at("readAt"), nullptr);
    EXPECT_TRUE(student_read(301).at("data").at(0).at("readAt").is_string());
    EXPECT_EQ(student_conversations(301).at("data").at(0).at("unread"), 0);

    // The staff side's list: the student's name and code, nothing unread.
    auto staff_convs = as(named_).get("/api/chat/conversations").json().at("data").as_array();
    ASSERT_EQ(staff_convs.size(), 1u);
    EXPECT_EQ(staff_convs[0].at("fullName"), "Nguyễn Văn An");
    EXPECT_EQ(staff_convs[0].at("studentCode"), "SV301");
    EXPECT_EQ(staff_convs[0].at("unread"), 0);
}

// A student's message without staffId goes to whoever of the staff wrote last, and only that
// person's page receives it.
TEST_F(Chat, StudentAnswersTheStaffWhoWroteLast) {
    // No staff member has written to 302 yet, so there is nobody to answer. The message is refused
    // and not stored.
    auto refused = student_send(302, 0, "hello?");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), json::parse(R"({"error":"chưa có giáo viên nhắn tin"})"));
    EXPECT_TRUE(student_read(302).at("data").as_array().empty());

    auto named_page = socket("/ws?role=teacher&token=" + named_);
    auto unnamed_page = socket("/ws?role=teacher&token=" + unnamed_);
    ASSERT_EQ(staff_send(named_, 302, "first").status, 200);
    // The order of these two sends decides the test: the unnamed account writes last and so
    // becomes the one that is answered.
    ASSERT_EQ(staff_send(unnamed_, 302, "second").status, 200);
    // Registration of the pages is asynchronous; a push to a page that is
    // not registered yet would be lost, so give them a moment.
    std::this_thread::sleep_for(300ms);

    auto sent = student_send(302, 0, "em đây");
    ASSERT_EQ(sent.status, 200) << sent.body;
    auto view = sent.json().at("data").as_object();
    EXPECT_EQ(view.at("staffId"), unnamed_id_);
    EXPECT_EQ(view.at("targetStaffId"), unnamed_id_);
    EXPECT_EQ(view.at("staffName"), "");  // no e-mail fall-back here
    auto push = next(*unnamed_page);
    EXPECT_EQ(push["event"], "chat:message");
    EXPECT_EQ(push["data"], view);
    // Waits 300 ms to show that the other staff member's page gets nothing.
    EXPECT_FALSE(named_page->receive(300ms));

    // Answering a given staff member; one without an account is accepted.
    EXPECT_EQ(student_send(302, named_id_, "cô ơi").json().at("data").at("staffId"), named_id_);
    EXPECT_EQ(next(*named_page)["data"].at("body"), "cô ơi");
    EXPECT_EQ(student_send(302, 999999, "ai?").status, 200);

    // Names in the student's views: full name, else e-mail, else empty.
    auto read = student_read(302);
    std::map<std::uint64_t, std::string> names;
    for (auto& m : read.at("data").as_array())
        names[m.at("staffId").to_number<std::uint64_t>()] = m.at("staffName").as_string();
    // The e-mail stands in for a missing full name here, whereas the reply to sending gave an
    // empty name for the same account.
    EXPECT_EQ(names[named_id_], "Cô Lan");
    EXPECT_EQ(names[unnamed_id_], "unnamed@school.edu.vn");
    EXPECT_EQ(names[999999], "");
    // By now the student has written to the named staff member and to 999999, yet the reply target
    // has not moved. It follows the last message from staff, not the last one in the conversation.
    EXPECT_EQ(read.at("replyStaffId"), unnamed_id_);
    // Only the named staff's messages when asked for.
    auto one = student_read(302, "&staffId=" + std::to_string(named_id_));
    for (auto& m : one.at("data").as_array()) EXPECT_EQ(m.at("staffId"), named_id_);

    // The staff views carry the caller's own full name, empty for unnamed.
    auto staff_view = as(unnamed_).get("/api/chat/messages/302").json().at("data").as_array();
    ASSERT_FALSE(staff_view.empty());
    EXPECT_EQ(staff_view[0].at("staffName"), "");
}

TEST_F(Chat, RefusedRequests) {
    // The requests are sent while this table is being filled, so all of them are done before the
    // first check. The student's [] is valid JSON but not an object, and is refused like broken
    // JSON.
    struct Case {
        const char* name;
        HttpResponse r;
        int status;
        const char* error;
    } cases[] = {
        {"staff: not JSON", as(named_).post_json("/api/chat/messages", "{"), 400,
         "Invalid payload"},
        {"staff: id of the wrong type",
         as(named_).post_json("/api/chat/messages", R"({"studentRkId":"5","body":"x"})"), 400,
         "Invalid payload"},
        {"staff: blank body", staff_send(named_, 303, " \t\n "), 400,
         "studentRkId and body required"},
        {"staff: no student", staff_send(named_, 0, "x"), 400, "studentRkId and body required"},
        {"staff: bad path", as(named_).get("/api/chat/messages/abc"), 400, "invalid student id"},
        {"staff: no token", as("").get("/api/chat/conversations"), 401, "Unauthorized"},
        {"student: not JSON", as("").post_json("/api/student/chat/messages", "[]"), 400,
         "Invalid payload"},
        {"student: blank body", student_send(303, named_id_, "   "), 400, "invalid payload"},
        {"student: no student", student_send(-4, named_id_, "x"), 400, "invalid payload"},
        {"student: read without id", as("").get("/api/student/chat/messages?studentRkId=x"), 400,
         "studentRkId required"},
        {"student: list without id", as("").get("/api/student/chat/conversations"), 400,
         "studentRkId required"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.r.status, c.status);
        // Compares the whole body, so a refusal may carry nothing besides its error.
        EXPECT_EQ(c.r.json(), (json::object{{"error", c.error}}));
    }
    // These are the ids used by the refused sends with a blank body or an unusable student; none
    // of them may have left a row.
    auto rows =
        db_->query("SELECT COUNT(*) FROM chat_messages WHERE student_rk_id IN (303, -4, 0)");
    EXPECT_EQ(db::as_int(rows->rows[0][0]), 0);
}

// A read gives at most 200 messages, the newest ones, oldest first. Of 250 seeded messages that
// leaves m50 to m249.
TEST_F(Chat, LongConversationsShowTheirNewestMessages) {
    seed(named_id_, 304, 250);
    auto read = as(named_).get("/api/chat/messages/304").json().at("data").as_array();
    ASSERT_EQ(read.size(), 200u);
    EXPECT_EQ(read.front().at("body"), "m50");
    EXPECT_EQ(read.back().at("body"), "m249");
    // Every student message up to the newest shown is read now; one stored
    // after the read is not.
    ASSERT_EQ(student_send(304, named_id_, "late").status, 200);
    // The seed holds 125 student messages, 25 of them older than m50 and so never shown. All of
    // them count as read, and only the one sent after the read is left.
    auto rows = db_->query(
        "SELECT body FROM chat_messages WHERE student_rk_id = 304 AND sender_role = 'student' "
        "AND read_at IS NULL");
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(db::as_string(rows->rows[0][0]), "late");

    // The student's view has the same limit: with 251 messages stored, the new one takes the last
    // place and m50 drops out.
    auto student_view = student_read(304, "&staffId=" + std::to_string(named_id_));
    auto& list = student_view.at("data").as_array();
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.back().at("body"), "late");
}

TEST_F(Chat, ConversationListsHoldTheFiftyNewest) {
    // A fresh account, so that conversations from other tests cannot take up places in the list.
    std::string token = make_staff_token(*db_, "busy@school.edu.vn");
    auto busy = staff_id("busy@school.edu.vn");
    // Student 400 + i writes 100 - i seconds ago: 400 is the oldest at 100 seconds and 459 the
    // newest at 41. The fifty newest are therefore 459 down to 410.
    for (int i = 0; i < 60; ++i) {
        must(
            db_->exec("INSERT INTO chat_messages (created_at, staff_id, student_rk_id, "
                      "sender_role, body) VALUES (NOW(3) - INTERVAL ? SECOND, ?, ?, 'student', ?)",
                      {std::int64_t{100 - i}, busy, std::int64_t{400 + i},
                       "from " + std::to_string(400 + i)}));
    }
    auto list = as(token).get("/api/chat/conversations").json().at("data").as_array();
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front().at("studentRkId"), 459);
    EXPECT_EQ(list.front().at("lastMessage"), "from 459");
    EXPECT_EQ(list.front().at("unread"), 1);
    EXPECT_EQ(list.front().at("fullName"), "");  // no students row
    EXPECT_EQ(list.back().at("studentRkId"), 410);
}

TEST_F(Chat, SearchFindsStudentsByNameCodeOrEmail) {
    must(
        db_->exec("INSERT INTO students (rk_id, student_code, full_name, email) VALUES "
                  "(501, 'K65A01', 'Trần Bình', 'binh@st.edu.vn'), "
                  "(502, 'K65A02', 'Lê Chi', 'chi@other.vn')"));
    // The ids are compared in order, so 502 must come before 501 for the shared code prefix. The
    // second query is the URL-encoded name with a space on each side, which must be trimmed to
    // match. The third matches only an e-mail address, and the last finds nobody and must give an
    // empty list.
    struct Case {
        const char* q;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"K65A", {502, 501}}, {"%20B%C3%ACnh%20", {501}}, {"other.vn", {502}}, {"zzz", {}}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.q);
        auto r = as(named_).get(std::string("/api/chat/students?q=") + c.q).json();
        std::vector<std::int64_t> ids;
        for (auto& s : r.at("data").as_array()) {
            ids.push_back(s.at("studentRkId").as_int64());
            // No socket is opened for these students, so the search must show them as offline.
            EXPECT_EQ(s.at("online"), false);
        }
        EXPECT_EQ(ids, c.ids);
    }
}

}  // namespace
