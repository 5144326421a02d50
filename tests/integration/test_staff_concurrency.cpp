// Staff accounts under concurrency: a password write must not undo a lock
// or a rename made while bcrypt ran, and a mail server that hangs must hold
// no request worker.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <future>
#include <thread>

#include "auth/digest.hpp"
#include "auth/password.hpp"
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

// True once another session waits for a row lock. While the caller holds
// the account row's lock, that can only be the server's write. A waiting
// prepared statement shows in the lock waits (and as an executing update),
// not always by its text.
bool wait_for_blocked_update(db::Database& db, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto rows = db.query(
            "SELECT (SELECT COUNT(*) FROM information_schema.INNODB_LOCK_WAITS) + "
            "(SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
            "AND COMMAND = 'Execute' AND STATE = 'Updating')");
        if (rows.ok() && db::as_int(rows->rows.at(0).at(0)) > 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(StaffAccountsConcurrency, PasswordWritesKeepEditsMadeMeanwhile) {
    TAVRIN_REQUIRE_DB();
    ServerProcess server;
    auto db = connect_database(server.db_name());
    const std::string url = server.base_url();

    struct Case {
        const char* name;
        // The request, given the account's address and token; it sets
        // `new_password` (a reset uses the code "feed" + address).
        std::function<HttpResponse(const std::string& email, const std::string& token)> send;
        const char* edit;  // applied by another transaction meanwhile
        std::function<void(const models::StaffAccount&)> edit_kept;
    };
    const std::string new_password = "after-the-edit";
    auto change = [&](const std::string&, const std::string& token) {
        Client c(url);
        c.set_token(token);
        return c.post_json("/api/auth/change-password",
                           json::serialize(json::object{{"oldPassword", "password123"},
                                                        {"newPassword", new_password}}));
    };
    auto reset = [&](const std::string& email, const std::string&) {
        return Client(url).post_json("/api/auth/reset-password",
                                     json::serialize(json::object{{"token", "feed" + email},
                                                                  {"newPassword", new_password}}));
    };
    auto locked = [](const models::StaffAccount& a) { EXPECT_FALSE(a.is_active); };
    auto renamed = [](const models::StaffAccount& a) {
        EXPECT_EQ(a.full_name, "Renamed Meanwhile");
    };
    const Case cases[] = {
        {"change-password during a lock", change,
         "UPDATE staff_accounts SET is_active = 0 WHERE id = ?", locked},
        {"change-password during a rename", change,
         "UPDATE staff_accounts SET full_name = 'Renamed Meanwhile' WHERE id = ?", renamed},
        {"reset-password during a lock", reset,
         "UPDATE staff_accounts SET is_active = 0 WHERE id = ?", locked},
    };

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = "racer" + std::to_string(++n) + "@school.edu.vn";
        const std::string token = make_staff_token(*db, email);
        auto before = db::first<models::StaffAccount>(*db, "email = ?", {email});
        ASSERT_TRUE(before.ok() && *before);
        const std::uint64_t id = (*before)->id;
        // A reset code, stored as the forgot-password step would.
        models::PasswordResetToken code;
        code.staff_id = id;
        code.token = auth::sha256_hex("feed" + email);
        code.expires_at = now() + std::chrono::hours(1);
        ASSERT_TRUE(db::insert(*db, code).ok());

        // Our edit holds the row lock until COMMIT, so the server's write of
        // the new password has to wait behind it, after bcrypt is done.
        auto lease = db->acquire();
        ASSERT_TRUE(lease.ok());
        ASSERT_TRUE((*lease)->exec_text("START TRANSACTION").ok());
        ASSERT_TRUE((*lease)->exec(c.edit, {id}).ok());
        auto answer = std::async(std::launch::async, [&] { return c.send(email, token); });
        bool blocked = wait_for_blocked_update(*db, 30s);
        ASSERT_TRUE((*lease)->exec_text("COMMIT").ok());
        ASSERT_TRUE(blocked) << "the server never wrote the account";

        auto r = answer.get();
        EXPECT_EQ(r.status, 200) << r.body;
        auto after = db::first<models::StaffAccount>(*db, "id = ?", {id});
        ASSERT_TRUE(after.ok() && *after);
        c.edit_kept(**after);
        EXPECT_NE((*after)->password_hash, (*before)->password_hash);
        EXPECT_TRUE(auth::CheckPassword((*after)->password_hash, new_password));
        EXPECT_FALSE((*after)->must_change_password);
    }
}

TEST(StaffAccountsConcurrency, StalledMailServerHoldsNoRequestWorker) {
    TAVRIN_REQUIRE_DB();
    SmtpFake smtp;
    smtp.set_stall(true);
    ServerOptions o;
    o.env = {{"MAIL_HOST", "127.0.0.1"},
             {"MAIL_PORT", std::to_string(smtp.port())},
             {"MAIL_AUTH_USER", "mailer@school.edu.vn"},
             {"MAIL_AUTH_PASS", "smtp-pass"},
             // A burst from one client to one address is the point here,
             // not what the throttles make of it.
             {"FORGOT_PASSWORD_PER_ADDRESS", "0"},
             {"FORGOT_PASSWORD_PER_CLIENT", "0"},
             {"PROVISION_PER_CLIENT", "0"}};
    ServerProcess server(o);
    auto db = connect_database(server.db_name());
    models::EmailDomain domain;
    domain.domain = "school.edu.vn";
    domain.is_active = true;
    ASSERT_TRUE(db::insert(*db, domain).ok());
    const std::string token = make_staff_token(*db, "owner@school.edu.vn");

    // Generous time-outs: these catch requests that hang, they time nothing.
    auto request = [&](std::string path, std::string body, long timeout_ms) {
        HttpRequest r;
        r.method = body.empty() ? "GET" : "POST";
        r.url = server.base_url() + path;
        r.body = std::move(body);
        if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
        r.headers.push_back({"Authorization", "Bearer " + token});
        r.timeout_ms = timeout_ms;
        return send(r);
    };
    constexpr int kBurst = 40;  // more than the request workers

    std::vector<std::future<HttpResponse>> forgot;
    for (int i = 0; i < kBurst; ++i) {
        forgot.push_back(std::async(std::launch::async, [&] {
            return request("/api/auth/forgot-password", R"({"email":"owner@school.edu.vn"})", 5000);
        }));
    }
    for (auto& f : forgot) {
        auto r = f.get();
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(
            r.json(),
            json::parse(R"({"ok":true,"message":"Nếu email tồn tại, mã đặt lại đã được gửi"})"));
    }
    EXPECT_TRUE(smtp.wait_for_connections(1, 10s)) << "no mail was attempted";
    auto codes = db::find<models::PasswordResetToken>(*db);
    ASSERT_TRUE(codes.ok());
    EXPECT_EQ(codes->size(), std::size_t(kBurst));

    // Provisions wait for their mail, which does not come; the rest of the
    // server must not notice.
    std::vector<std::future<HttpResponse>> provisions;
    for (int i = 0; i < kBurst; ++i) {
        provisions.push_back(std::async(std::launch::async, [&, i] {
            return request("/api/auth/provision",
                           R"({"email":"new)" + std::to_string(i) + R"(@school.edu.vn"})", 8000);
        }));
    }
    std::this_thread::sleep_for(200ms);
    auto health = request("/api/health", "", 5000);
    EXPECT_EQ(health.status, 200) << health.error;
    auto me = request("/api/auth/me", "", 5000);
    ASSERT_EQ(me.status, 200) << me.error;
    EXPECT_EQ(me.json().at("staff").at("email"), "owner@school.edu.vn");

    // None is answered while its mail hangs, yet every account exists.
    for (auto& p : provisions) {
        auto r = p.get();
        EXPECT_EQ(r.status, 0) << r.body;
    }
    // bcrypt may still be finishing the last ones on a busy machine.
    std::size_t accounts = 0;
    for (int i = 0; i < 300 && accounts < std::size_t(kBurst + 1); ++i) {
        auto staff = db::find<models::StaffAccount>(*db);
        ASSERT_TRUE(staff.ok());
        accounts = staff->size();
        if (accounts < std::size_t(kBurst + 1)) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(accounts, std::size_t(kBurst + 1));
}

}  // namespace
