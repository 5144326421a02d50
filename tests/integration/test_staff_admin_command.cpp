// The operator's `staff add` and `staff reset-password` against the test
// database: the way into a fresh install that has no mail server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>

#include "auth/digest.hpp"
#include "db/record.hpp"
#include "models/staff.hpp"
#include "support/http_client.hpp"
#include "support/server_suite.hpp"

using namespace tavrin;
using namespace tavrin::test;
namespace json = boost::json;

namespace {

// Passes itself to the base template, which can then reach the static options() and prepare()
// through its type argument; both are public for that reason. The tests use different addresses
// and compare counts only with their own starting value, so accounts left by another test do not
// disturb them.
class StaffAdminCommand : public ServerSuite<StaffAdminCommand> {
  public:
    static ServerOptions options() { return {}; }
    static void prepare(ServerProcess& server) {
        // The allow-list lists another domain: the command ignores it.
        auto db = connect_database(server.db_name());
        models::EmailDomain d;
        d.domain = "elsewhere.org";
        d.is_active = true;
        // Throws because no test body is running here that an assertion could end; without this
        // row the tests would not show that the list is ignored.
        if (!db::insert(*db, d)) throw std::runtime_error("cannot list a domain");
    }

  protected:
    void SetUp() override {
        ServerSuite::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked for here
        // before server_ is used.
        if (IsSkipped()) return;  // no test database
        db_ = connect_database(server_->db_name());
    }

    // The temporary password printed by add or reset-password, checking it
    // is printed exactly once and goes nowhere else.
    static std::string printed_password(const CommandResult& r) {
        std::smatch m;
        // The newline belongs to the pattern: with it, a password longer than 12 digits does not
        // match.
        static const std::regex kLine("temporary password: ([0-9a-f]{12})\n");
        if (!std::regex_search(r.out, m, kLine)) {
            ADD_FAILURE() << "no password in: " << r.out;
            return {};
        }
        std::string pw = m[1];
        // The first and the last occurrence are at the same position only if there is just one.
        EXPECT_EQ(r.out.find(pw), r.out.rfind(pw)) << r.out;
        EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;
        return pw;
    }

    // Gives the whole response, not just the token, because the tests also look at refused logins
    // and at the flags in the body.
    HttpResponse login(const std::string& email, const std::string& password) const {
        return Client(server_->base_url())
            .post_json("/api/auth/login",
                       json::serialize(json::object{{"email", email}, {"password", password}}));
    }

    std::optional<models::StaffAccount> account(const std::string& email) const {
        // A failed query and a missing account both come back as nullopt, but only the failed
        // query is recorded as a test failure.
        auto found = db::first<models::StaffAccount>(*db_, "email = ?", {email});
        EXPECT_TRUE(found.ok());
        return found.ok() ? *found : std::nullopt;
    }

    std::unique_ptr<db::Database> db_;
};

TEST_F(StaffAdminCommand, AddCreatesAnAccountThatMustChangeItsPassword) {
    auto added =
        server_->run_binary({"staff", "add", " Head.Teacher@School.EDU.vn ", "Trần Thị B"});
    ASSERT_EQ(added.exit_status, 0) << added.err;
    std::string password = printed_password(added);

    auto in = login("head.teacher@school.edu.vn", password);
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(in.json().at("mustChangePassword"), true);
    EXPECT_EQ(in.json().at("staff").at("email"), "head.teacher@school.edu.vn");
    EXPECT_EQ(in.json().at("staff").at("fullName"), "Trần Thị B");
    EXPECT_EQ(server_->stderr_text().find(password), std::string::npos);

    // A second add of the address, written differently, changes nothing.
    auto before = account("head.teacher@school.edu.vn");
    ASSERT_TRUE(before);
    auto again = server_->run_binary({"staff", "add", "HEAD.TEACHER@school.edu.vn", "Someone"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(again.out.find("temporary password"), std::string::npos);
    auto after = account("head.teacher@school.edu.vn");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->password_hash, before->password_hash);
    EXPECT_EQ(after->full_name, before->full_name);
    // An unchanged time shows that the row was not written at all, not even with equal values.
    EXPECT_EQ(after->updated_at, before->updated_at);
    EXPECT_EQ(login("head.teacher@school.edu.vn", password).status, 200);
}

TEST_F(StaffAdminCommand, ResetPasswordReplacesThePasswordAndVoidsUnusedCodes) {
    const std::string email = "forgetful@school.edu.vn";
    auto added = server_->run_binary({"staff", "add", email});
    ASSERT_EQ(added.exit_status, 0) << added.err;
    std::string first = printed_password(added);
    // auto makes a string of its own here, so the token outlives the temporary response it came
    // from.
    auto token = login(email, first).json().at("token").as_string();
    Client staff(server_->base_url());
    staff.set_token(std::string(token));
    // Choosing a password clears the must-change flag, so finding it set after the reset below
    // shows that the command set it again.
    auto changed = staff.post_json(
        "/api/auth/change-password",
        json::serialize(json::object{{"oldPassword", first}, {"newPassword", "chosen-password"}}));
    ASSERT_EQ(changed.status, 200) << changed.body;

    auto id = account(email)->id;
    // Both codes run for another hour, so expiry cannot be what makes one fail later. They differ
    // only in used_at: one has none, the other was used five minutes ago.
    models::PasswordResetToken unused, used;
    unused.staff_id = used.staff_id = id;
    unused.token = auth::sha256_hex("c0de01");
    unused.expires_at = now() + std::chrono::hours(1);
    used.token = auth::sha256_hex("c0de02");
    used.expires_at = now() + std::chrono::hours(1);
    // Rounded before it is stored, because the value read back is compared for exact equality
    // further down.
    used.used_at = round_ms(now() - std::chrono::minutes(5));
    ASSERT_TRUE(db::insert(*db_, unused).ok());
    ASSERT_TRUE(db::insert(*db_, used).ok());

    auto reset = server_->run_binary({"staff", "reset-password", " Forgetful@School.edu.vn"});
    ASSERT_EQ(reset.exit_status, 0) << reset.err;
    std::string password = printed_password(reset);

    EXPECT_EQ(login(email, "chosen-password").status, 401);
    auto in = login(email, password);
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(in.json().at("mustChangePassword"), true);

    // Codes are marked, never deleted; one used earlier keeps its time.
    auto codes = db::find<models::PasswordResetToken>(*db_, "WHERE staff_id = ? ORDER BY id", {id});
    ASSERT_TRUE(codes.ok());
    ASSERT_EQ(codes->size(), 2u);
    EXPECT_TRUE((*codes)[0].used_at.has_value());
    EXPECT_EQ((*codes)[1].used_at, used.used_at);
    // The code has not expired and the password is long enough, so the refusal comes from the mark
    // the command set.
    auto with_code = Client(server_->base_url())
                         .post_json("/api/auth/reset-password",
                                    R"({"token":"c0de01","newPassword":"sneaky-password"})");
    EXPECT_EQ(with_code.status, 400);
    EXPECT_EQ(with_code.json(), json::parse(R"({"error":"Mã không hợp lệ hoặc đã hết hạn"})"));
}

TEST_F(StaffAdminCommand, RefusalsChangeNothing) {
    auto count = [&] {
        auto rows = db::find<models::StaffAccount>(*db_);
        return rows.ok() ? rows->size() : std::size_t(-1);
    };
    const auto before = count();
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        // A fragment expected in the error output, not the whole text.
        const char* says;
    };
    // Status 1 goes with arguments of the right number that cannot be carried out, status 2 with a
    // wrong number. "add" takes an address and an optional name, so a third argument is refused;
    // "reset-password" takes the address alone.
    const Case cases[] = {
        {{"staff", "reset-password", "nobody@school.edu.vn"}, 1, "no staff account"},
        {{"staff", "add", "no-at-sign"}, 1, "not a valid e-mail address"},
        {{"staff", "add", "two@at@school.edu.vn"}, 1, "not a valid e-mail address"},
        {{"staff", "add", "@school.edu.vn"}, 1, "not a valid e-mail address"},
        {{"staff", "add", "nobody@"}, 1, "not a valid e-mail address"},
        {{"staff", "add", "with space@school.edu.vn"}, 1, "not a valid e-mail address"},
        {{"staff", "add"}, 2, "usage:"},
        {{"staff", "add", "a@school.edu.vn", "Name", "extra"}, 2, "usage:"},
        {{"staff", "reset-password"}, 2, "usage:"},
        {{"staff", "reset-password", "a@school.edu.vn", "extra"}, 2, "usage:"},
    };
    for (const auto& c : cases) {
        // Joins the arguments so that a failure names its case; the checks are not fatal, and the
        // remaining cases still run.
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        auto r = server_->run_binary(c.args);
        EXPECT_EQ(r.exit_status, c.exit_status) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << "\n" << r.err;
        EXPECT_EQ(r.out.find("temporary password"), std::string::npos) << shown;
    }
    // Compared once after all cases: a single account created by any of them would show here.
    EXPECT_EQ(count(), before);
}

}  // namespace
