// Guide links, app downloads and app guides: public and staff lists, and the
// super-administrator's edits with their check order.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"

using namespace tavrin::test;
namespace json = boost::json;

namespace {

// This address goes both into the server's SUPER_ADMIN_EMAIL and into the token behind admin_. The
// two must match, or each admin edit below would be answered like the teacher's, with 403.
constexpr const char* kAdmin = "admin@school.edu.vn";

// One row describes one kind of record, so a single test body can run the same checks on each
// kind. The tests append path to "/api/" for the staff routes and to "/api/public/" for the open
// list.
struct Resource {
    const char* path;
    const char* body;          // a valid body
    const char* missing_body;  // a required field missing
    const char* required_msg;
    const char* not_found_msg;
};

// The incomplete bodies differ in what they lack: the first has no url, the second has a
// description but no downloadUrl, the third has no title. Either required field must therefore
// trigger the message.
const Resource kResources[] = {
    {"guide-links", R"({"title":"Hướng dẫn","url":"https://a.example/g"})", R"({"title":"x"})",
     "Tiêu đề và đường dẫn không được để trống", "Không tìm thấy tài liệu"},
    {"app-downloads", R"({"name":"Agent","downloadUrl":"https://a.example/agent.msi"})",
     R"({"name":"Agent","description":"d"})", "Tên ứng dụng và đường dẫn tải không được để trống",
     "Không tìm thấy ứng dụng"},
    {"app-guides", R"({"title":"Cài đặt","url":"https://a.example/setup"})", R"({"url":"u"})",
     "Tiêu đề và đường dẫn không được để trống", "Không tìm thấy tài liệu hướng dẫn"},
};

class PublicContent : public ServerSuite<PublicContent> {
  public:
    static ServerOptions options() {
        ServerOptions o;
        o.env = {{"SUPER_ADMIN_EMAIL", kAdmin}};
        return o;
    }
    static void prepare(ServerProcess& server) {
        // The connection is needed only while the two tokens are made and is dropped when prepare
        // returns.
        auto db = connect_database(server.db_name());
        admin_ = make_staff_token(*db, kAdmin);
        teacher_ = make_staff_token(*db, "teacher@school.edu.vn");
    }

  protected:
    // An empty token stands for an anonymous caller.
    static Client as(const std::string& token) { return client(token); }
    // The comparison covers the whole body, so an extra field beside "error" fails the test too.
    static json::value error(const char* msg) { return json::object{{"error", msg}}; }

    static inline std::string admin_, teacher_;
};

TEST_F(PublicContent, EmptyListsAndGuards) {
    // The exact comparison with an empty array needs tables without records when this test starts.
    for (auto& r : kResources) {
        std::string pub = std::string("/api/public/") + r.path;
        std::string staff = std::string("/api/") + r.path;
        auto l = as("").get(pub);
        EXPECT_EQ(l.status, 200);
        EXPECT_EQ(l.json(), json::parse(R"({"data":[]})"));
        EXPECT_EQ(as("").get(staff).status, 401);
        EXPECT_EQ(as(teacher_).get(staff).json(), json::parse(R"({"data":[]})"));
    }
}

TEST_F(PublicContent, CreateUpdateDeleteFollowTheCheckOrder) {
    for (auto& r : kResources) {
        SCOPED_TRACE(r.path);
        std::string base = std::string("/api/") + r.path;
        const char* forbidden = "Bạn không có quyền thực hiện chức năng này";
        // Permission comes before everything else.
        EXPECT_EQ(as(teacher_).post_json(base, "not json").json(), error(forbidden));
        // The identifier and the body are both bad here, yet the answer is still the permission
        // error, which shows that neither was looked at first.
        EXPECT_EQ(as(teacher_).put_json(base + "/abc", "{").json(), error(forbidden));
        EXPECT_EQ(as(teacher_).del(base + "/abc").status, 403);

        EXPECT_EQ(as(admin_).post_json(base, "{").json(), error("Invalid request body"));
        // One body with both title and name as numbers serves all three kinds, because each uses
        // one of the two.
        EXPECT_EQ(as(admin_).post_json(base, R"({"title":5,"name":5})").status, 400);
        EXPECT_EQ(as(admin_).post_json(base, r.missing_body).json(), error(r.required_msg));

        auto created = as(admin_).post_json(base, r.body);
        ASSERT_EQ(created.status, 200) << created.body;
        auto rec = created.json().at("data").as_object();
        auto id = std::to_string(rec.at("id").to_number<std::uint64_t>());
        EXPECT_TRUE(rec.contains("createdAt"));
        EXPECT_TRUE(rec.contains("updatedAt"));

        // Identifier, then existence, then the body.
        EXPECT_EQ(as(admin_).put_json(base + "/4294967296", r.body).json(), error("Invalid ID"));
        EXPECT_EQ(as(admin_).put_json(base + "/x1", r.body).json(), error("Invalid ID"));
        EXPECT_EQ(as(admin_).put_json(base + "/0", r.body).json(), error(r.not_found_msg));
        // 4294967295 is the largest 32-bit unsigned value, so it passes as an identifier while
        // 4294967296 above does not. The broken body still gives 404, so existence is checked
        // before parsing.
        EXPECT_EQ(as(admin_).put_json(base + "/4294967295", "{").status, 404);
        EXPECT_EQ(as(admin_).put_json(base + "/" + id, "{").json(), error("Invalid request body"));
        EXPECT_EQ(as(admin_).put_json(base + "/" + id, r.missing_body).json(),
                  error(r.required_msg));

        auto updated = as(admin_).put_json(base + "/" + id, r.body);
        ASSERT_EQ(updated.status, 200);
        // An update must keep the creation time.
        EXPECT_EQ(updated.json().at("data").at("createdAt"), rec.at("createdAt"));

        auto pub = as("").get(std::string("/api/public/") + r.path).json().at("data").as_array();
        // Exactly one record is expected, so the table must be empty before the creation above;
        // the deletion below restores that.
        ASSERT_EQ(pub.size(), 1u);
        EXPECT_EQ(pub[0].at("id"), rec.at("id"));

        EXPECT_EQ(as(admin_).del(base + "/" + id).json(), json::parse(R"({"ok":true})"));
        // Deleting twice is not silently accepted: the second call finds nothing.
        EXPECT_EQ(as(admin_).del(base + "/" + id).json(), error(r.not_found_msg));
    }
}

TEST_F(PublicContent, ListsAreNewestFirstAndBlanksCount) {
    auto first = as(admin_).post_json("/api/guide-links", R"({"title":" ","url":"https://a/1"})");
    ASSERT_EQ(first.status, 200);
    // A single space is not an empty title, and it comes back untrimmed.
    EXPECT_EQ(first.json().at("data").at("title"), " ");
    // The pause keeps the two creation times apart, so the order checked below does not hang on a
    // tie.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    as(admin_).post_json("/api/guide-links", R"({"title":"second","url":"https://a/2"})");
    auto list = as("").get("/api/public/guide-links").json().at("data").as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("title"), "second");

    auto d = as(admin_).post_json("/api/app-downloads",
                                  R"({"name":"n","downloadUrl":"u","platform":"win"})");
    auto rec = d.json().at("data").as_object();
    // An optional field left out at creation is returned as an empty string, neither null nor
    // absent.
    EXPECT_EQ(rec.at("description"), "");
    auto id = std::to_string(rec.at("id").to_number<std::uint64_t>());
    // An update replaces every field; one left out becomes empty.
    auto u = as(admin_).put_json("/api/app-downloads/" + id, R"({"name":"n2","downloadUrl":"u2"})");
    // The record was created with platform "win"; the update did not send it, so it is cleared.
    EXPECT_EQ(u.json().at("data").at("platform"), "");
    EXPECT_EQ(u.json().at("data").at("name"), "n2");
}

}  // namespace
