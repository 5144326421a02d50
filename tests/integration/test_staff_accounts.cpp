// Staff accounts end to end: provision with a mailed temporary password,
// login, own account, password change and reset, the allow-list, and the
// operator's administration command.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <regex>
#include <thread>

#include "auth/digest.hpp"
#include "db/record.hpp"
#include "models/staff.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/smtp_fake.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// The super-administrator's address as the server stores and shows it: trimmed and in lower case.
// Tests send other spellings of it and expect this one back.
constexpr const char* kAdmin = "admin@school.edu.vn";

json::value parse(const std::string& s) {
    return json::parse(s);
}

// Each test gets its own fixture, and with it its own server process and fake mail server, so a
// test starts with no accounts and must provision what it needs. The members are destroyed in
// reverse order: the database connection first, then the server, and the mail server last.
class StaffAccounts : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        // The mail server starts before the server because its port goes into the server's
        // environment below.
        smtp_ = std::make_unique<SmtpFake>();
        ServerOptions o;
        o.env = {{"MAIL_HOST", "127.0.0.1"},
                 {"MAIL_PORT", std::to_string(smtp_->port())},
                 {"MAIL_AUTH_USER", "mailer@school.edu.vn"},
                 {"MAIL_AUTH_PASS", "smtp-pass"},
                 {"SUPER_ADMIN_EMAIL", kAdmin}};
        server_ = std::make_unique<ServerProcess>(o);
        db_ = connect_database(server_->db_name());
    }

    // Builds a new client on each call, so no token carries over from one request to the next.
    // Without a token argument, none is set.
    Client client(const std::string& token = {}) const {
        Client c(server_->base_url());
        if (!token.empty()) c.set_token(token);
        return c;
    }

    // Provisions the address and gives the temporary password from the mail.
    std::string provision(const std::string& email) {
        // Empties the mailbox first, so that mails[0] below is the mail this call caused and not
        // one from an earlier provision.
        smtp_->clear();
        auto r = client().post_json("/api/auth/provision",
                                    json::serialize(json::object{{"email", email}}));
        // EXPECT rather than ASSERT, here and in login(): a fatal assertion returns without a
        // value, which a function returning a string may not do. When no mail came, the empty
        // string is returned instead of indexing an empty list.
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(smtp_->wait_for_mails(1, 10s));
        auto mails = smtp_->mails();
        if (mails.empty()) return {};
        return text_after(mails[0].data, "Mật khẩu tạm:</strong>");
    }

    std::string login(const std::string& email, const std::string& password) {
        auto r = client().post_json(
            "/api/auth/login",
            json::serialize(json::object{{"email", email}, {"password", password}}));
        EXPECT_EQ(r.status, 200) << r.body;
        // A refused login is recorded as a failure above and gives an empty token, so the caller
        // goes on and fails at its next authorised request.
        return r.status == 200 ? std::string(r.json().at("token").as_string()) : std::string();
    }

    // Works once per test: provisioning an existing account sends no mail, so a second call would
    // wait the full ten seconds and get no password. The token comes from an account that still
    // has to change its password; the administration routes accept it all the same.
    std::string admin_token() {
        auto pw = provision(kAdmin);
        return login(kAdmin, pw);
    }

    std::unique_ptr<SmtpFake> smtp_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<db::Database> db_;
};

TEST_F(StaffAccounts, ProvisionMailLoginAndChangePassword) {
    // Blanks around the address and mixed case are deliberate: the mail must go to the normalised
    // form. No domain is listed yet, so the address is accepted only as SUPER_ADMIN_EMAIL.
    auto r = client().post_json("/api/auth/provision", R"({"email":"  Admin@School.EDU.vn "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), parse(R"({"ok":true,"message":"Đã gửi mật khẩu tạm tới email của bạn"})"));
    ASSERT_TRUE(smtp_->wait_for_mails(1, 10s));
    Mail m = smtp_->mails()[0];
    EXPECT_EQ(m.to, kAdmin);
    EXPECT_EQ(m.from, "mailer@school.edu.vn");
    EXPECT_EQ(m.auth_user, "mailer@school.edu.vn");
    EXPECT_EQ(m.auth_password, "smtp-pass");
    std::string password = text_after(m.data, "Mật khẩu tạm:</strong>");
    // regex_match covers the whole string: exactly 12 lower-case hex digits, with no blank or
    // markup left over from the mail.
    EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{12}"))) << m.data;
    // Compares the whole message, headers and CRLF line ends included, so a change to the wording
    // of the mail has to be made here too.
    EXPECT_EQ(m.data,
              "From: Tavrin <mailer@school.edu.vn>\r\nTo: admin@school.edu.vn\r\nSubject: Tavrin — "
              "Mật khẩu truy cập\r\nMIME-Version: 1.0\r\nContent-Type: text/html; "
              "charset=UTF-8\r\n\r\n<p>Xin chào,</p><p>Tài khoản Tavrin Management đã được "
              "tạo.</p>\r\n<p><strong>Email:</strong> admin@school.edu.vn<br/><strong>Mật khẩu "
              "tạm:</strong> " +
                  password + "</p>\r\n<p>Đăng nhập và đổi mật khẩu ngay lần đầu.</p>\r\n");
    // The password appears only in the mail.
    EXPECT_EQ(r.body.find(password), std::string::npos);
    // The same holds for the server's error output, where a logged request or mail would show up.
    EXPECT_EQ(server_->stderr_text().find(password), std::string::npos);

    // Provisioning again changes nothing and sends nothing.
    smtp_->clear();
    auto again = client().post_json("/api/auth/provision", R"({"email":"admin@school.edu.vn"})");
    EXPECT_EQ(
        again.json(),
        parse(
            R"({"ok":true,"message":"Tài khoản đã tồn tại. Dùng đăng nhập hoặc quên mật khẩu."})"));
    // The mailbox was cleared above, otherwise the first mail would satisfy this wait at once.
    // Absence can only be checked for a limited time; 300 ms keeps the test short.
    EXPECT_FALSE(smtp_->wait_for_mails(1, 300ms));

    // The raw string after the password starts with a blank, so the server gets the right password
    // plus one trailing space. The 401 shows that passwords are compared as sent, while addresses
    // are trimmed.
    auto bad = client().post_json(
        "/api/auth/login", R"({"email":"admin@school.edu.vn","password":")" + password + R"( "})");
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(bad.json(), parse(R"({"error":"Email hoặc mật khẩu không đúng"})"));

    auto ok = client().post_json(
        "/api/auth/login", R"({"email":" ADMIN@school.edu.vn","password":")" + password + R"("})");
    ASSERT_EQ(ok.status, 200);
    auto body = ok.json().as_object();
    EXPECT_EQ(body.at("mustChangePassword"), true);
    auto staff = body.at("staff").as_object();
    // The exact number of fields matters: the test fails if the answer gains another one, such as
    // the password hash.
    EXPECT_EQ(staff.size(), 4u);
    EXPECT_EQ(staff.at("email"), kAdmin);
    EXPECT_EQ(staff.at("fullName"), "");
    std::string token(body.at("token").as_string());

    auto me = client(token).get("/api/auth/me");
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.json().at("staff").at("email"), kAdmin);

    // Uses the token of the first login throughout. The calls below build on each other: the
    // refused ones must leave the password as it is, because the last one still gives the mailed
    // password as the old one.
    auto change = [&](const std::string& old_pw, const std::string& new_pw) {
        return client(token).post_json(
            "/api/auth/change-password",
            json::serialize(json::object{{"oldPassword", old_pw}, {"newPassword", new_pw}}));
    };
    // Both values are bad here: the old password is wrong and the new one has 7 characters. The
    // answer names the length, so that is checked before the old password.
    EXPECT_EQ(change("wrong", "1234567").json(),
              parse(R"({"error":"Mật khẩu mới tối thiểu 8 ký tự"})"));
    EXPECT_EQ(change("wrong", "new-password").json(),
              parse(R"({"error":"Mật khẩu hiện tại không đúng"})"));
    // 73 bytes is one more than the 72 bcrypt takes in. The old password is right, so the request
    // gets past the earlier checks; it ends in an error, and the account keeps its password.
    auto too_long = change(password, std::string(73, 'x'));
    EXPECT_EQ(too_long.status, 500);
    // Eight two-byte letters are 16 bytes: long enough.
    auto changed = change(password, "đđđđđđđđ");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json().at("staff").at("mustChangePassword"), false);
    // The answer carries a token of its own along with the updated account.
    EXPECT_FALSE(changed.json().at("token").as_string().empty());
    EXPECT_FALSE(login(kAdmin, "đđđđđđđđ").empty());

    // Valid JSON with a number where the address should be is refused as a bad payload, not
    // converted to text.
    auto wrong_type = client().post_json("/api/auth/login", R"({"email":1,"password":"x"})");
    EXPECT_EQ(wrong_type.json(), parse(R"({"error":"Invalid payload"})"));
    auto no_json =
        client().request("POST", "/api/auth/login", "email=a", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(no_json.status, 400);
}

TEST_F(StaffAccounts, AllowListGatesProvisioning) {
    // With no domain listed, only the super-administrator may be provisioned.
    auto early = client().post_json("/api/auth/provision", R"({"email":"teacher@school.edu.vn"})");
    EXPECT_EQ(early.status, 403);
    EXPECT_EQ(early.json(), parse(R"({"error":"Đuôi email không được phép truy cập hệ thống"})"));
    // An address without an @ gets the message about its format, not the one about domains,
    // although no domain is listed at this point.
    EXPECT_EQ(client().post_json("/api/auth/provision", R"({"email":"no-at-sign"})").json(),
              parse(R"({"error":"Email không hợp lệ"})"));

    // Possible while the list is still empty, because the super-administrator does not depend on
    // it. That is how the first domain gets onto the list.
    std::string admin = admin_token();
    auto added =
        client(admin).post_json("/api/admin/email-domains", R"({"domain":" School.EDU.vn "})");
    ASSERT_EQ(added.status, 200) << added.body;
    auto domain = added.json().at("data").as_object();
    EXPECT_EQ(domain.at("domain"), "school.edu.vn");
    EXPECT_EQ(domain.at("isActive"), true);
    EXPECT_TRUE(domain.contains("createdAt"));
    // The first call stored the trimmed, lower-case form, so this is the same domain. Adding it
    // again gives back the existing row's id instead of an error or a second row.
    auto same =
        client(admin).post_json("/api/admin/email-domains", R"({"domain":"school.edu.vn"})");
    EXPECT_EQ(same.json().at("data").at("id"), domain.at("id"));
    EXPECT_EQ(client(admin).post_json("/api/admin/email-domains", R"({"domain":"  "})").json(),
              parse(R"({"error":"domain required"})"));

    std::string teacher_pw = provision("Teacher@school.edu.vn");
    EXPECT_FALSE(teacher_pw.empty());
    auto outside = client().post_json("/api/auth/provision", R"({"email":"someone@gmail.com"})");
    EXPECT_EQ(outside.status, 403);
    // The refusal must come before anything is stored, so the table is read directly.
    auto rows =
        db::find<models::StaffAccount>(*db_, "WHERE email = ?", {std::string("someone@gmail.com")});
    EXPECT_TRUE(rows.ok() && rows->empty());

    auto list = client(admin).get("/api/admin/email-domains");
    EXPECT_EQ(list.json().at("data").as_array().size(), 1u);
    auto staff = client(admin).get("/api/admin/staff").json().at("data").as_array();
    // Exactly the two accounts provisioned with success: the refused attempts above left no row
    // behind.
    ASSERT_EQ(staff.size(), 2u);
    EXPECT_EQ(staff[0].at("email"), kAdmin);
    EXPECT_EQ(staff[1].at("email"), "teacher@school.edu.vn");

    // Another staff member is not the super-administrator.
    std::string teacher = login("teacher@school.edu.vn", teacher_pw);
    // The last path has an id that is not a number. The administrator gets "Invalid ID" for it
    // below, the teacher 403, so the permission check comes before the id is looked at.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/admin/staff"},
             {"GET", "/api/admin/email-domains"},
             {"POST", "/api/admin/email-domains"},
             {"DELETE", "/api/admin/email-domains/abc"}}) {
        auto r =
            client(teacher).request(method, path, "{}", {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 403) << method << " " << path;
        EXPECT_EQ(r.json(), parse(R"({"error":"Bạn không có quyền thực hiện chức năng này"})"));
    }

    EXPECT_EQ(client(admin).del("/api/admin/email-domains/abc").json(),
              parse(R"({"error":"Invalid ID"})"));
    // Deleting an id that does not exist counts as success, so repeating a delete does no harm.
    EXPECT_EQ(client(admin).del("/api/admin/email-domains/999999").status, 200);
    // to_number converts whichever integer kind the JSON parser chose; as_uint64 would throw on a
    // value held as a signed integer.
    auto id = std::to_string(domain.at("id").to_number<std::uint64_t>());
    EXPECT_EQ(client(admin).del("/api/admin/email-domains/" + id).json(), parse(R"({"ok":true})"));
    EXPECT_TRUE(client(admin).get("/api/admin/email-domains").json().at("data").as_array().empty());
}

TEST_F(StaffAccounts, ResetCodesWorkOnceAndExpire) {
    auto unknown =
        client().post_json("/api/auth/forgot-password", R"({"email":"nobody@school.edu.vn"})");
    EXPECT_EQ(
        unknown.json(),
        parse(R"({"ok":true,"message":"Nếu email tồn tại, link đặt lại mật khẩu đã được gửi"})"));

    provision(kAdmin);
    // provision() has already waited for its mail, so that mail cannot arrive after this clear.
    // Without the clear, the wait below would end at once and the code would be sought in the
    // wrong mail.
    smtp_->clear();
    auto known =
        client().post_json("/api/auth/forgot-password", R"({"email":"ADMIN@school.edu.vn"})");
    EXPECT_EQ(known.json(),
              parse(R"({"ok":true,"message":"Nếu email tồn tại, mã đặt lại đã được gửi"})"));
    ASSERT_TRUE(smtp_->wait_for_mails(1, 10s));
    auto mail = smtp_->mails()[0];
    EXPECT_NE(mail.data.find("Subject: Tavrin — Đặt lại mật khẩu\r\n"), std::string::npos);
    std::string code = strong_text(mail.data);
    ASSERT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{48}"))) << mail.data;

    // The table holds the SHA-256 of the code, not the code itself, so what was mailed cannot be
    // read back from the database. One request makes one row.
    auto stored = db::find<models::PasswordResetToken>(*db_);
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].token, auth::sha256_hex(code));
    EXPECT_NE((*stored)[0].token, code);

    auto reset = [&](const std::string& c, const std::string& pw) {
        return client().post_json("/api/auth/reset-password",
                                  json::serialize(json::object{{"token", c}, {"newPassword", pw}}));
    };
    // The code is unknown too, but the answer is about the password: its length is checked first.
    EXPECT_EQ(reset("whatever", "short").json(),
              parse(R"({"error":"Mật khẩu mới tối thiểu 8 ký tự"})"));
    // The stored hash was made from the lower-case code, and hashing "AB" and "ab" gives different
    // results, so the server must lower the case before it hashes. The cast is needed because
    // toupper is undefined for negative char values.
    std::string upper = code;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto done = reset(upper, "brand-new-pass");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json(),
              parse(R"({"ok":true,"message":"Đã đặt lại mật khẩu. Vui lòng đăng nhập."})"));
    // The code is spent whichever spelling was used. The new password is long enough, so the
    // refusal is about the code.
    EXPECT_EQ(reset(code, "another-pass").json(),
              parse(R"({"error":"Mã không hợp lệ hoặc đã hết hạn"})"));
    auto token = login(kAdmin, "brand-new-pass");
    auto me = client(token).get("/api/auth/me").json();
    // A password chosen through a reset counts as the user's own, so no further change is
    // demanded.
    EXPECT_EQ(me.at("staff").at("mustChangePassword"), false);

    // A code past its expiry is refused.
    models::PasswordResetToken old;
    old.staff_id = (*stored)[0].staff_id;
    old.token = auth::sha256_hex("00aa");
    old.expires_at = now() - std::chrono::seconds(1);
    ASSERT_TRUE(db::insert(*db_, old).ok());
    EXPECT_EQ(reset("00aa", "brand-new-pass").status, 400);
}

TEST_F(StaffAccounts, ConcurrentResetsWithOneCodeSucceedOnce) {
    provision(kAdmin);
    smtp_->clear();
    client().post_json("/api/auth/forgot-password", R"({"email":"admin@school.edu.vn"})");
    ASSERT_TRUE(smtp_->wait_for_mails(1, 10s));
    std::string code = strong_text(smtp_->mails()[0].data);
    std::vector<std::future<long>> tries;
    for (int i = 0; i < 6; ++i) {
        // launch::async gives each request its own thread; the default policy may defer them all
        // to get() and run them one after another. The loop variable is captured by value because
        // it changes while the threads run. Each password, such as "parallel-0", has 10 characters
        // and passes the length check.
        tries.push_back(std::async(std::launch::async, [&, i] {
            return client()
                .post_json("/api/auth/reset-password", R"({"token":")" + code +
                                                           R"(","newPassword":"parallel-)" +
                                                           std::to_string(i) + R"("})")
                .status;
        }));
    }
    int successes = 0;
    // Adds 1 for each 200. get() waits for its request, so the sum is complete after the loop.
    for (auto& t : tries) successes += t.get() == 200;
    EXPECT_EQ(successes, 1);
}

TEST_F(StaffAccounts, LockedAccountsLoseAccessAtOnce) {
    std::string token = admin_token();
    ASSERT_EQ(client(token).get("/api/auth/me").status, 200);

    auto listed = server_->run_binary({"staff", "list"});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find(kAdmin), std::string::npos);

    // The command normalises the address as the server does, so mixed case finds the account.
    auto locked = server_->run_binary({"staff", "lock", "Admin@School.edu.vn"});
    ASSERT_EQ(locked.exit_status, 0) << locked.err;
    // The guard caches account state for a few seconds at most.
    long status = 0;
    // Asks up to 50 times with 100 ms between, so at least about five seconds pass before the test
    // gives up. It stops at the first 401.
    for (int i = 0; i < 50 && status != 401; ++i) {
        status = client(token).get("/api/auth/me").status;
        if (status != 401) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 401);
    EXPECT_EQ(client(token).get("/api/auth/me").json(),
              parse(R"({"error":"Invalid or expired token"})"));
    // The password is wrong as well, yet the answer is 403 and names the lock: the lock takes
    // precedence over the password.
    auto login_locked = client().post_json("/api/auth/login",
                                           R"({"email":"admin@school.edu.vn","password":"wrong"})");
    EXPECT_EQ(login_locked.status, 403);
    EXPECT_EQ(login_locked.json(), parse(R"({"error":"Tài khoản đã bị khóa"})"));
    EXPECT_EQ(
        client().post_json("/api/auth/provision", R"({"email":"admin@school.edu.vn"})").status,
        403);

    ASSERT_EQ(server_->run_binary({"staff", "unlock", kAdmin}).exit_status, 0);
    ASSERT_EQ(server_->run_binary({"staff", "rename", kAdmin, "Nguyễn Văn A"}).exit_status, 0);
    // The token from before the lock is used again: unlocking makes it valid without a new login.
    // Both commands have finished before the first request, so the answer that ends the loop
    // should carry the new name.
    auto me = client(token).get("/api/auth/me");
    for (int i = 0; i < 50 && me.status != 200; ++i) {
        std::this_thread::sleep_for(100ms);
        me = client(token).get("/api/auth/me");
    }
    EXPECT_EQ(me.json().at("staff").at("fullName"), "Nguyễn Văn A");

    // Exit status 1 means the command was understood but could not be done, here for want of the
    // account. Status 2 means wrong usage: a missing name or an unknown subcommand.
    EXPECT_EQ(server_->run_binary({"staff", "lock", "nobody@school.edu.vn"}).exit_status, 1);
    EXPECT_EQ(server_->run_binary({"staff", "rename", kAdmin}).exit_status, 2);
    EXPECT_EQ(server_->run_binary({"staff", "explode", kAdmin}).exit_status, 2);
    EXPECT_EQ(server_->run_binary({"--help"}).exit_status, 0);

    ASSERT_EQ(server_->run_binary({"staff", "delete", kAdmin}).exit_status, 0);
    // Must be reset, since it still holds the 401 of the lock and the loop below would otherwise
    // not run at all.
    status = 0;
    for (int i = 0; i < 50 && status != 401; ++i) {
        status = client(token).get("/api/auth/me").status;
        if (status != 401) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 401);
}

// Starts its own server instead of using the fixture, which always sets the mail variables.
TEST(StaffAccountsWithoutMail, ProvisionReportsTheMailFailureButKeepsTheAccount) {
    TAVRIN_REQUIRE_DB();
    ServerOptions o;
    o.env = {{"SUPER_ADMIN_EMAIL", kAdmin}};
    ServerProcess server(o);
    auto r = Client(server.base_url())
                 .post_json("/api/auth/provision", R"({"email":"admin@school.edu.vn"})");
    EXPECT_EQ(r.status, 502);
    // The message contains a closing parenthesis followed by a quote, which would end a plain raw
    // string early; hence the js delimiter.
    EXPECT_EQ(
        r.json(),
        parse(
            R"js({"error":"Tạo tài khoản ok nhưng gửi mail thất bại: mail chưa cấu hình (MAIL_HOST, MAIL_AUTH_USER, MAIL_AUTH_PASS)"})js"));
    auto db = connect_database(server.db_name());
    auto rows = db::find<models::StaffAccount>(*db);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    // The account stays although nobody received its password, so the flag must be set as for a
    // mailed one.
    EXPECT_TRUE((*rows)[0].must_change_password);
    // Forgot-password still answers 200 and stores the code.
    auto forgot = Client(server.base_url())
                      .post_json("/api/auth/forgot-password", R"({"email":"admin@school.edu.vn"})");
    EXPECT_EQ(forgot.status, 200);
    auto codes = db::find<models::PasswordResetToken>(*db);
    EXPECT_EQ(codes->size(), 1u);
}

}  // namespace
