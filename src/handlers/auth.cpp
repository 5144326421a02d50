#include "handlers/auth.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>

#include "auth/digest.hpp"
#include "auth/email.hpp"
#include "auth/email_domains.hpp"
#include "auth/password.hpp"
#include "auth/token.hpp"
#include "core/text.hpp"
#include "db/record.hpp"
#include "handlers/common.hpp"
#include "handlers/staff_guard.hpp"
#include "http/json_body.hpp"
#include "models/staff.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
using models::EmailDomain;
using models::PasswordResetToken;
using models::StaffAccount;

namespace {

constexpr std::string_view kInvalidPayload = "Invalid payload";
constexpr std::string_view kWrongCredentials = "Email hoặc mật khẩu không đúng";
constexpr std::string_view kLocked = "Tài khoản đã bị khóa";
constexpr std::string_view kShortPassword = "Mật khẩu mới tối thiểu 8 ký tự";
constexpr std::string_view kBadResetCode = "Mã không hợp lệ hoặc đã hết hạn";
constexpr std::size_t kMinPasswordBytes = 8;
constexpr auto kResetCodeLifetime = std::chrono::hours(2);

constexpr const char* kAccountMailSubject = "Tavrin — Mật khẩu truy cập";
constexpr const char* kAccountMailBody =
    "<p>Xin chào,</p><p>Tài khoản Tavrin Management đã được tạo.</p>\n"
    "<p><strong>Email:</strong> {}<br/><strong>Mật khẩu tạm:</strong> {}</p>\n"
    "<p>Đăng nhập và đổi mật khẩu ngay lần đầu.</p>";
constexpr const char* kResetMailSubject = "Tavrin — Đặt lại mật khẩu";
constexpr const char* kResetMailBody =
    "<p>Đặt lại mật khẩu Tavrin.</p>\n"
    "<p>Mã đặt lại (hiệu lực 2 giờ): <strong>{}</strong></p>\n"
    "<p>Nhập mã này trên màn hình đặt lại mật khẩu.</p>";

json::object staffPublic(const StaffAccount& a) {
    return {{"id", a.id},
            {"email", a.email},
            {"fullName", a.full_name},
            {"mustChangePassword", a.must_change_password}};
}

Result<std::optional<StaffAccount>> account_by_email(db::Database& db, const std::string& email) {
    return db::first<StaffAccount>(db, "email = ?", {email});
}

Result<std::optional<StaffAccount>> account_by_id(db::Database& db, std::uint64_t id) {
    return db::first<StaffAccount>(db, "id = ?", {id});
}

}  // namespace

http::Handler ProvisionStaffHandler(db::Database& db, const mail::Config& mail) {
    return [&db, &mail](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::string raw;
        if (!body || !body->get("email", raw)) return http::error(400, kInvalidPayload);
        std::string email = auth::normalizeEmail(raw);
        if (email.empty() || email.find('@') == std::string::npos)
            return http::error(400, "Email không hợp lệ");
        auto allowed = auth::IsEmailDomainAllowed(db, email);
        if (!allowed) return http::error(500, allowed.error().message);
        if (!*allowed) return http::error(403, "Đuôi email không được phép truy cập hệ thống");

        auto existing = account_by_email(db, email);
        if (!existing) return http::error(500, existing.error().message);
        if (*existing) {
            if ((*existing)->is_active)
                return http::ok_message("Tài khoản đã tồn tại. Dùng đăng nhập hoặc quên mật khẩu.");
            return http::error(403, kLocked);
        }

        std::string password = auth::RandomPassword(12);
        auto hash = auth::HashPassword(password);
        if (!hash) return http::error(500, hash.error().message);
        StaffAccount a;
        a.email = email;
        a.password_hash = *hash;
        a.must_change_password = true;
        a.is_active = true;
        if (auto st = db::insert(db, a); !st) return http::error(500, st.error().message);

        auto sent = mail.Send(email, kAccountMailSubject,
                              fmt::format(fmt::runtime(kAccountMailBody), email, password));
        if (!sent)
            return http::error(502,
                               "Tạo tài khoản ok nhưng gửi mail thất bại: " + sent.error().message);
        return http::ok_message("Đã gửi mật khẩu tạm tới email của bạn");
    };
}

http::Handler LoginStaffHandler(db::Database& db) {
    return [&db](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::string email, password;
        if (!body || !body->get("email", email) || !body->get("password", password))
            return http::error(400, kInvalidPayload);
        auto found = account_by_email(db, auth::normalizeEmail(email));
        if (!found || !*found) return http::error(401, kWrongCredentials);
        const StaffAccount& a = **found;
        if (!a.is_active) return http::error(403, kLocked);
        if (!auth::CheckPassword(a.password_hash, password))
            return http::error(401, kWrongCredentials);
        auto token = auth::IssueToken(a.id, a.email);
        if (!token) return http::error(500, token.error().message);
        return http::json(200, json::object{{"token", *token},
                                            {"mustChangePassword", a.must_change_password},
                                            {"staff", staffPublic(a)}});
    };
}

http::Handler MeStaffHandler(db::Database& db) {
    return [&db](http::Request& req) {
        auto id = StaffIDFromCtx(req);
        if (id == 0) return http::error(401, "Unauthorized");
        auto found = account_by_id(db, id);
        if (!found) return http::error(500, found.error().message);
        if (!*found) return http::error(401, "Account not found");
        return http::json(200, json::object{{"staff", staffPublic(**found)}});
    };
}

http::Handler ChangePasswordHandler(db::Database& db) {
    return [&db](http::Request& req) {
        auto id = StaffIDFromCtx(req);
        if (id == 0) return http::error(401, "Unauthorized");
        auto body = http::JsonBody::parse(req);
        std::string old_password, new_password;
        if (!body || !body->get("oldPassword", old_password) ||
            !body->get("newPassword", new_password))
            return http::error(400, kInvalidPayload);
        if (new_password.size() < kMinPasswordBytes) return http::error(400, kShortPassword);
        auto found = account_by_id(db, id);
        if (!found) return http::error(500, found.error().message);
        if (!*found) return http::error(401, "Account not found");
        StaffAccount a = std::move(**found);
        if (!auth::CheckPassword(a.password_hash, old_password))
            return http::error(400, "Mật khẩu hiện tại không đúng");
        auto hash = auth::HashPassword(new_password);
        if (!hash) return http::error(500, hash.error().message);
        a.password_hash = *hash;
        a.must_change_password = false;
        if (auto st = db::save(db, a); !st) return http::error(500, st.error().message);
        auto token = auth::IssueToken(a.id, a.email);
        if (!token) return http::error(500, token.error().message);
        return http::json(200,
                          json::object{{"ok", true}, {"token", *token}, {"staff", staffPublic(a)}});
    };
}

http::Handler ForgotPasswordHandler(db::Database& db, const mail::Config& mail) {
    return [&db, &mail](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::string raw;
        if (!body || !body->get("email", raw)) return http::error(400, kInvalidPayload);
        std::string email = auth::normalizeEmail(raw);
        auto found = account_by_email(db, email);
        if (!found || !*found)
            return http::ok_message("Nếu email tồn tại, link đặt lại mật khẩu đã được gửi");

        std::string code = auth::RandomToken(24);
        PasswordResetToken t;
        t.staff_id = (*found)->id;
        t.token = auth::sha256_hex(code);
        t.expires_at = now() + kResetCodeLifetime;
        if (auto st = db::insert(db, t); !st) return http::error(500, st.error().message);
        // The answer must not tell whether the address exists, so a failed
        // send is not reported either.
        (void)mail.Send(email, kResetMailSubject, fmt::format(fmt::runtime(kResetMailBody), code));
        return http::ok_message("Nếu email tồn tại, mã đặt lại đã được gửi");
    };
}

http::Handler ResetPasswordHandler(db::Database& db) {
    return [&db](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::string code, new_password;
        if (!body || !body->get("token", code) || !body->get("newPassword", new_password))
            return http::error(400, kInvalidPayload);
        if (new_password.size() < kMinPasswordBytes) return http::error(400, kShortPassword);
        std::string digest = auth::sha256_hex(to_lower_ascii(code));
        auto found = db::first<PasswordResetToken>(
            db, "token = ? AND used_at IS NULL AND expires_at > ?", {digest, now()});
        if (!found || !*found) return http::error(400, kBadResetCode);
        PasswordResetToken t = std::move(**found);
        auto account = account_by_id(db, t.staff_id);
        if (!account) return http::error(500, account.error().message);
        if (!*account) return http::error(400, "Tài khoản không tồn tại");
        StaffAccount a = std::move(**account);
        auto hash = auth::HashPassword(new_password);
        if (!hash) return http::error(500, hash.error().message);
        a.password_hash = *hash;
        a.must_change_password = false;

        // The code is consumed by one conditional update in the same
        // transaction as the new password: two concurrent resets with one
        // code cannot both succeed, and a failed save leaves it unused.
        enum class Outcome { done, code_gone };
        auto outcome = db.transaction([&](db::Connection& c) -> Result<Outcome> {
            Time at = now();
            auto used = c.exec(
                "UPDATE password_reset_tokens SET used_at = ? WHERE id = ? AND used_at IS NULL AND "
                "expires_at > ?",
                {at, t.id, at});
            if (!used) return used.error();
            // Nothing was written yet, so committing the empty transaction is harmless.
            if (used->affected_rows != 1) return Outcome::code_gone;
            if (auto st = db::save(c, a); !st) return st.error();
            return Outcome::done;
        });
        if (!outcome) return http::error(500, outcome.error().message);
        if (*outcome == Outcome::code_gone) return http::error(400, kBadResetCode);
        return http::ok_message("Đã đặt lại mật khẩu. Vui lòng đăng nhập.");
    };
}

http::Handler ListStaffHandler(db::Database& db) {
    return [&db](http::Request& req) {
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        json::array out;
        if (auto rows = db::find<StaffAccount>(db, "ORDER BY email asc"))
            for (auto& a : *rows) out.push_back(staffPublic(a));
        return http::data(std::move(out));
    };
}

http::Handler ListEmailDomainsHandler(db::Database& db) {
    return [&db](http::Request& req) {
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        json::array out;
        if (auto rows = db::find<EmailDomain>(db, "ORDER BY domain asc"))
            for (auto& d : *rows) out.push_back(db::to_json(d));
        return http::data(std::move(out));
    };
}

http::Handler AddEmailDomainHandler(db::Database& db) {
    return [&db](http::Request& req) {
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        auto body = http::JsonBody::parse(req);
        std::string raw;
        if (!body || !body->get("domain", raw)) return http::error(400, kInvalidPayload);
        std::string domain = auth::normalizeEmail(raw);
        if (domain.empty()) return http::error(400, "domain required");
        auto found = db::first<EmailDomain>(db, "domain = ?", {domain});
        if (!found) return http::error(500, found.error().message);
        if (*found) return http::ok_data(db::to_json(**found));
        EmailDomain d;
        d.domain = domain;
        d.is_active = true;
        if (auto st = db::insert(db, d); !st) return http::error(500, st.error().message);
        return http::ok_data(db::to_json(d));
    };
}

http::Handler DeleteEmailDomainHandler(db::Database& db) {
    return [&db](http::Request& req) {
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid ID");
        auto removed = db::remove<EmailDomain>(db, "id = ?", {*id});
        if (!removed) return http::error(500, removed.error().message);
        return http::ok();
    };
}

}  // namespace tavrin::handlers
