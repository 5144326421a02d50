/*
 * Exposes staff accounts over HTTP: creating one, signing in, changing or resetting a password,
 * and managing the allowed email domains. A handler parses the body, applies its throttles where
 * it has them, calls an accounts function and passes the outcome to answer(), which maps a refusal
 * to a status or builds the success reply. The handlers share the throttles, the outbox and the
 * token cache through Services, which must outlive them. A successful password change or reset
 * must also drop the account from the token cache. The staff list and the domain routes are open
 * to super admins only.
 */
#include "handlers/auth.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "accounts/letters.hpp"
#include "accounts/staff_accounts.hpp"
#include "auth/email.hpp"
#include "db/record.hpp"
#include "handlers/common.hpp"
#include "handlers/staff_guard.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
using accounts::Refusal;
using accounts::Refused;
using models::StaffAccount;

namespace {

constexpr std::string_view kInvalidPayload = "Invalid payload";

// The one place that decides which account fields leave the server. Accounts are not sent through
// db::to_json as domains are, so a new column stays private until it is added here.
json::object staffPublic(const StaffAccount& a) {
    return {{"id", a.id},
            {"email", a.email},
            {"fullName", a.full_name},
            {"mustChangePassword", a.must_change_password}};
}

// Turns each reason into a status and a message for the user. There is no default, so a compiler
// with switch warnings on can point out a reason that lacks a case. Only the reasons that break
// out reach the 500 at the end, which is also the only answer that shows the detail text.
http::Response refusal(const Refused& r) {
    switch (r.reason) {
        case Refusal::malformed_address:
            return http::error(400, "Email không hợp lệ");
        case Refusal::domain_not_allowed:
            return http::error(403, "Đuôi email không được phép truy cập hệ thống");
        case Refusal::locked:
            return http::error(403, "Tài khoản đã bị khóa");
        // One answer covers both a wrong email and a wrong password, and the text does not say
        // which it was.
        case Refusal::wrong_credentials:
            return http::error(401, "Email hoặc mật khẩu không đúng");
        case Refusal::no_account:
            return http::error(401, "Account not found");
        case Refusal::wrong_old_password:
            return http::error(400, "Mật khẩu hiện tại không đúng");
        case Refusal::short_password:
            return http::error(400, "Mật khẩu mới tối thiểu 8 ký tự");
        case Refusal::bad_reset_code:
            return http::error(400, "Mã không hợp lệ hoặc đã hết hạn");
        case Refusal::code_without_account:
            return http::error(400, "Tài khoản không tồn tại");
        case Refusal::domain_required:
            return http::error(400, "domain required");
        case Refusal::duplicate:  // only the operator's command adds accounts by name
        case Refusal::failed:
            break;
    }
    return http::error(500, r.detail);
}

// Over a throttle's bound: 429 with the wait in Retry-After.
http::Response too_many(RateLimiter::Clock::duration wait) {
    auto r = http::error(429, "Quá nhiều yêu cầu. Vui lòng thử lại sau.");
    r.set_header("Retry-After", std::to_string(retry_after_seconds(wait)));
    return r;
}

// The limiters report how long to wait, and zero means the request is within the bound.
bool over(RateLimiter::Clock::duration wait) {
    return wait > RateLimiter::Clock::duration::zero();
}

// The refusal's answer, or `ok` applied to the result.
template <class T, class F>
http::Response answer(accounts::Outcome<T>&& outcome, F&& ok) {
    // A refusal ends here and `ok` is not called, so the callbacks below deal only with success.
    // The result is moved out, which is why callers must finish with the outcome before passing it
    // in.
    if (auto* r = std::get_if<Refused>(&outcome)) return refusal(*r);
    return ok(std::get<T>(std::move(outcome)));
}

}  // namespace

http::Handler ProvisionStaffHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::string email;
        if (!body || !body->get("email", email)) return http::error(400, kInvalidPayload);
        // Each accepted request may store an account and queue a mail.
        if (auto wait = s.throttles.provision_by_client.take(req.remote_address); over(wait))
            return too_many(wait);
        // Checked after the client's bound, so a client already over its own limit does not use up
        // the allowance of someone else's address. The key is the normalized address, so spellings
        // that normalize alike share one count.
        if (auto wait = s.throttles.provision_by_address.take(auth::normalizeEmail(email));
            over(wait))
            return too_many(wait);
        return answer(accounts::provision(s.db, email), [&s](accounts::Provisioned p) {
            // An address that already has an account gets a success message, and no letter is
            // written or queued.
            if (!p.created)
                return http::ok_message("Tài khoản đã tồn tại. Dùng đăng nhập hoặc quên mật khẩu.");
            // The owner learns the password only from this mail, so the
            // answer waits for the send, on the outbox rather than on a
            // request worker: a stalled mail server must not hold the pool.
            auto letter = accounts::account_created_letter(p.email, p.password);
            // The address and letter are moved into the closure because p is gone by the time it
            // runs. It is mutable so they can be moved on to the outbox, which also means it can
            // do its work only once.
            return http::later([&outbox = s.outbox, to = std::move(p.email),
                                letter = std::move(letter)](http::Completion done) mutable {
                outbox.send(
                    std::move(to), std::move(letter.subject), std::move(letter.html_body),
                    [done](Status sent) {
                        // The account was created before the send began, so a mail failure does
                        // not undo it; the 502 text states both facts.
                        if (!sent) {
                            done(http::error(502, "Tạo tài khoản ok nhưng gửi mail thất bại: " +
                                                      sent.error().message));
                        } else {
                            done(http::ok_message("Đã gửi mật khẩu tạm tới email của bạn"));
                        }
                    });
            });
        });
    };
}

http::Handler LoginStaffHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::string email, password;
        if (!body || !body->get("email", email) || !body->get("password", password))
            return http::error(400, kInvalidPayload);
        // Only failed attempts count, so a school behind one address can
        // sign in all morning; guessing stops at the bound.
        auto& t = s.throttles;
        // Failures are counted for the address and client together as well as for the client
        // alone, so guessing at one account and trying many accounts from one place are each
        // bounded.
        const std::string pair =
            accounts::Throttles::pair_key(auth::normalizeEmail(email), req.remote_address);
        // The longer wait wins: with 30 seconds left for the pair and 120 for the client,
        // Retry-After is based on 120. The test comes before sign_in, so a blocked attempt never
        // reaches the password check.
        auto wait = std::max(t.login_by_pair.wait_for(pair),
                             t.login_by_client.wait_for(req.remote_address));
        if (over(wait)) return too_many(wait);
        auto outcome = accounts::sign_in(s.db, email, password);
        // Only wrong credentials add to the counts; other refusals, such as a locked account,
        // leave them alone. The pointer looks into outcome, so this must stay ahead of the move
        // below.
        if (auto* r = std::get_if<Refused>(&outcome);
            r && r->reason == Refusal::wrong_credentials) {
            t.login_by_pair.add(pair);
            t.login_by_client.add(req.remote_address);
        } else if (!r) {
            // Success clears the pair but not the client's count, so signing in to one account
            // does not wipe out failures made against others from the same place.
            t.login_by_pair.forget(pair);
        }
        return answer(std::move(outcome), [](accounts::SignedIn in) {
            return http::json(200,
                              json::object{{"token", in.token},
                                           {"mustChangePassword", in.account.must_change_password},
                                           {"staff", staffPublic(in.account)}});
        });
    };
}

http::Handler MeStaffHandler(Services& s) {
    return [&s](http::Request& req) {
        // Zero means the request carries no staff id, so the handler stops with 401 before any
        // lookup.
        auto id = StaffIDFromCtx(req);
        if (id == 0) return http::error(401, "Unauthorized");
        return answer(accounts::own_account(s.db, id), [](StaffAccount a) {
            return http::json(200, json::object{{"staff", staffPublic(a)}});
        });
    };
}

http::Handler ChangePasswordHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = StaffIDFromCtx(req);
        if (id == 0) return http::error(401, "Unauthorized");
        auto body = http::JsonBody::parse(req);
        std::string old_password, new_password;
        if (!body || !body->get("oldPassword", old_password) ||
            !body->get("newPassword", new_password))
            return http::error(400, kInvalidPayload);
        // The account is the one in the request's context, never one named in the body. The
        // outcome is kept in a variable because it is inspected for success before answer()
        // consumes it.
        auto changed = accounts::change_password(s.db, id, old_password, new_password);
        // Older tokens of the account stop working now, not when the
        // guard's cache next looks.
        if (std::holds_alternative<accounts::SignedIn>(changed)) s.staff_tokens.forget(id);
        // The reply carries a new token, so the user can stay signed in although the older ones
        // stop working.
        return answer(std::move(changed), [](accounts::SignedIn in) {
            return http::json(
                200, json::object{
                         {"ok", true}, {"token", in.token}, {"staff", staffPublic(in.account)}});
        });
    };
}

http::Handler ForgotPasswordHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::string email;
        if (!body || !body->get("email", email)) return http::error(400, kInvalidPayload);
        // This bound is answered openly with 429, unlike the one on the address below, since it
        // depends only on where the request comes from.
        if (auto wait = s.throttles.forgot_by_client.take(req.remote_address); over(wait))
            return too_many(wait);
        // Over the address's bound the answer stays the same (it must not
        // tell anything about the address), but no code is stored and no
        // mail is queued.
        bool issue = !over(s.throttles.forgot_by_address.take(auth::normalizeEmail(email)));
        return answer(
            accounts::issue_reset_code(s.db, email, issue),
            [&s](std::optional<accounts::ResetCode> issued) {
                if (!issued)
                    return http::ok_message("Nếu email tồn tại, link đặt lại mật khẩu đã được gửi");
                // The answer must not tell whether the address exists,
                // so it neither waits for the send nor reports it.
                if (!issued->code.empty()) {
                    auto letter = accounts::reset_code_letter(issued->code);
                    s.outbox.send(std::move(issued->email), std::move(letter.subject),
                                  std::move(letter.html_body));
                }
                return http::ok_message("Nếu email tồn tại, mã đặt lại đã được gửi");
            });
    };
}

http::Handler ResetPasswordHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::string code, new_password;
        // The reset code travels under the key "token"; it is not a sign-in token.
        if (!body || !body->get("token", code) || !body->get("newPassword", new_password))
            return http::error(400, kInvalidPayload);
        return answer(accounts::reset_password(s.db, code, new_password),
                      [&s](accounts::PasswordReset done) {
                          // Has the same purpose as in the password change. The id comes from the
                          // result, because the request holds only a code. No new token is issued,
                          // and the message asks the user to sign in.
                          s.staff_tokens.forget(done.staff_id);
                          return http::ok_message("Đã đặt lại mật khẩu. Vui lòng đăng nhập.");
                      });
    };
}

http::Handler ListStaffHandler(Services& s) {
    return [&s](http::Request& req) {
        // The role is tested before anything is read, so other callers learn nothing from the
        // answer.
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        json::array out;
        // A failed read lists nobody.
        if (auto rows = accounts::list_accounts(s.db))
            for (auto& a : *rows) out.push_back(staffPublic(a));
        return http::data(std::move(out));
    };
}

http::Handler ListEmailDomainsHandler(Services& s) {
    return [&s](http::Request& req) {
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        json::array out;
        // As with the staff list, a failed read gives an empty list and not an error. Domain
        // records are sent whole.
        if (auto rows = accounts::list_email_domains(s.db))
            for (auto& d : *rows) out.push_back(db::to_json(d));
        return http::data(std::move(out));
    };
}

http::Handler AddEmailDomainHandler(Services& s) {
    return [&s](http::Request& req) {
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        auto body = http::JsonBody::parse(req);
        std::string domain;
        if (!body || !body->get("domain", domain)) return http::error(400, kInvalidPayload);
        // Problems with the domain come back as refusals, for example a 400 when it is missing; on
        // success the stored record is returned.
        return answer(accounts::add_email_domain(s.db, domain),
                      [](models::EmailDomain d) { return http::ok_data(db::to_json(d)); });
    };
}

http::Handler DeleteEmailDomainHandler(Services& s) {
    return [&s](http::Request& req) {
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid ID");
        // This call returns a plain status and not an Outcome, so it bypasses answer() and a
        // failure becomes a 500 here.
        if (auto st = accounts::remove_email_domain(s.db, *id); !st)
            return http::error(500, st.error().message);
        return http::ok();
    };
}

}  // namespace tavrin::handlers
