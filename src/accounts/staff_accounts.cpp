/*
 * Carries out the staff account operations against the database and returns each expected refusal
 * as a value. The usual path is to normalise the address, load the row, check it, hash a password
 * where one is needed and write only the changed columns. Hashes are made before a transaction
 * opens, so no row stays locked during that slow step. The row can vanish meanwhile, which is why
 * password writes check the affected row count. Operations that change both reset codes and the
 * account do so in one transaction, codes first.
 */
#include "accounts/staff_accounts.hpp"

#include <algorithm>
#include <chrono>

#include "auth/digest.hpp"
#include "auth/email.hpp"
#include "auth/email_domains.hpp"
#include "auth/password.hpp"
#include "auth/token.hpp"
#include "core/text.hpp"
#include "db/record.hpp"
#include "db/update.hpp"

namespace tavrin::accounts {

using models::PasswordResetToken;

namespace {

constexpr auto kResetCodeLifetime = std::chrono::hours(2);
// MySQL's error number for a duplicate key. add_account uses it to tell a lost race from other
// insert failures.
constexpr unsigned kDuplicateKey = 1062;

Refused refused(Refusal reason) {
    return {reason, {}};
}

// Keeps the error's text but drops its code, so a caller that branches on the code must do so
// before calling this, as add_account does.
Refused failed(const Error& e) {
    return {Refusal::failed, e.message};
}

// Compares the address as given, so callers normalise it first. The outer Result reports a failed
// query and the inner optional a missing row; they must be tested in that order.
Result<std::optional<StaffAccount>> by_email(db::Database& db, const std::string& email) {
    return db::first<StaffAccount>(db, "email = ?", {email});
}

Result<std::optional<StaffAccount>> by_id(db::Database& db, std::uint64_t id) {
    return db::first<StaffAccount>(db, "id = ?", {id});
}

// The account that holds the (normalised) address, for the operator's
// command: an unknown address is a refusal like any other.
Outcome<StaffAccount> existing(db::Database& db, std::string_view email) {
    auto found = by_email(db, auth::normalizeEmail(email));
    if (!found) return failed(found.error());
    if (!*found) return refused(Refusal::no_account);
    return std::move(**found);
}

// Also the instant before which the account's tokens stop working. Cut
// down, never rounded up: a token issued right after the change must not
// fall before it.
template <class Db>
Result<db::ExecResult> set_password(Db& db, std::uint64_t id, const std::string& hash,
                                    bool must_change) {
    // For example, 12.3457 s is stored as 12.345 s. Rounding would store 12.346 s, and a token
    // issued at 12.3458 s would then count as older than the change.
    Time changed = std::chrono::floor<std::chrono::milliseconds>(now());
    // Db is either the Database or a transaction's Connection, so the same write can stand alone
    // or commit together with the reset codes. Callers must look at affected_rows, because a
    // missing account is not an error here.
    return db::update_columns(db, "staff_accounts",
                              {{"password_hash", hash},
                               {"must_change_password", must_change},
                               {"password_changed_at", changed}},
                              "id = ?", {id});
}

// Expects a normalised address and checks nothing itself. An insert error comes back with its code
// intact, which add_account depends on. The row holds only the hash, so the caller must pass on
// the returned password; it cannot be read back later.
Result<TemporaryPassword> create_with_temporary_password(db::Database& db, std::string email,
                                                         std::string full_name) {
    std::string password = auth::RandomPassword(kTemporaryPasswordLength);
    auto hash = auth::HashPassword(password);
    if (!hash) return hash.error();
    StaffAccount a;
    a.email = std::move(email);
    a.password_hash = std::move(*hash);
    a.full_name = std::move(full_name);
    a.must_change_password = true;
    a.is_active = true;
    if (auto st = db::insert(db, a); !st) return st.error();
    return TemporaryPassword{std::move(a), std::move(password)};
}

}  // namespace

bool is_accepted_address(std::string_view email) {
    return !email.empty() && email.find('@') != std::string_view::npos;
}

bool is_well_formed_address(std::string_view email) {
    auto at = email.find('@');
    // Rejects an address with nothing before or after the "@". For "ab@", at is 2 and the size is
    // 3, so at + 1 == size.
    if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return false;
    if (email.find('@', at + 1) != std::string_view::npos) return false;
    // The cast matters where char is signed: UTF-8 bytes above 0x7f would be negative there and
    // count as blanks. With it, 0xC3 compares as 195 and passes, while blanks, control characters
    // and DEL are refused.
    return std::none_of(email.begin(), email.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// The domain is checked before the account is looked up, so an address outside the allow-list gets
// the same answer whether or not an account holds it.
Outcome<Provisioned> provision(db::Database& db, std::string_view raw_email) {
    std::string email = auth::normalizeEmail(raw_email);
    if (!is_accepted_address(email)) return refused(Refusal::malformed_address);
    auto allowed = auth::IsEmailDomainAllowed(db, email);
    if (!allowed) return failed(allowed.error());
    if (!*allowed) return refused(Refusal::domain_not_allowed);

    auto found = by_email(db, email);
    if (!found) return failed(found.error());
    if (*found) {
        if (!(*found)->is_active) return refused(Refusal::locked);
        // A repeated request leaves the existing password in force and returns none, so there is
        // nothing new to mail.
        return Provisioned{false, email, {}};
    }
    // Two concurrent provisions of one address both get here; the unique
    // index lets one insert through and the other fails with its error.
    auto created = create_with_temporary_password(db, email, {});
    if (!created) return failed(created.error());
    return Provisioned{true, std::move(email), std::move(created->password)};
}

// Runs lookup, lock, password and token in that order and stops at the first that fails.
// must_change_password does not prevent the sign-in; it travels in the returned account for the
// caller to act on.
Outcome<SignedIn> sign_in(db::Database& db, std::string_view email, std::string_view password) {
    auto found = by_email(db, auth::normalizeEmail(email));
    if (!found || !*found) return refused(Refusal::wrong_credentials);
    StaffAccount a = std::move(**found);
    // The lock is reported before the password is looked at.
    if (!a.is_active) return refused(Refusal::locked);
    if (!auth::CheckPassword(a.password_hash, password)) return refused(Refusal::wrong_credentials);
    auto token = auth::IssueToken(a.id, a.email);
    if (!token) return failed(token.error());
    return SignedIn{std::move(a), std::move(*token)};
}

Outcome<StaffAccount> own_account(db::Database& db, std::uint64_t staff_id) {
    auto found = by_id(db, staff_id);
    if (!found) return failed(found.error());
    // Reached when the account was deleted after the caller obtained its id.
    if (!*found) return refused(Refusal::no_account);
    return std::move(**found);
}

Outcome<SignedIn> change_password(db::Database& db, std::uint64_t staff_id,
                                  std::string_view old_password, std::string_view new_password) {
    // Tested first because it needs neither a query nor bcrypt. The length is in bytes, so four
    // two-byte letters such as "đ" reach the minimum of 8.
    if (new_password.size() < kMinPasswordBytes) return refused(Refusal::short_password);
    auto found = by_id(db, staff_id);
    if (!found) return failed(found.error());
    if (!*found) return refused(Refusal::no_account);
    StaffAccount a = std::move(**found);
    if (!auth::CheckPassword(a.password_hash, old_password))
        return refused(Refusal::wrong_old_password);
    auto hash = auth::HashPassword(new_password);
    if (!hash) return failed(hash.error());
    // Passing false also clears must_change_password, which ends the duty that came with a
    // temporary password.
    auto set = set_password(db, a.id, *hash, false);
    if (!set) return failed(set.error());
    // Deleted by the operator while the hash was being made.
    if (set->affected_rows == 0) return refused(Refusal::no_account);
    // Brings the copy loaded earlier in line with the write, so the caller sees the new state
    // without a second read.
    a.password_hash = std::move(*hash);
    a.must_change_password = false;
    // Must come after set_password: tokens from before password_changed_at stop working, so one
    // issued earlier would already be void.
    auto token = auth::IssueToken(a.id, a.email);
    if (!token) return failed(token.error());
    return SignedIn{std::move(a), std::move(*token)};
}

Outcome<std::optional<ResetCode>> issue_reset_code(db::Database& db, std::string_view raw_email,
                                                   bool issue) {
    std::string email = auth::normalizeEmail(raw_email);
    auto found = by_email(db, email);
    if (!found || !*found) return std::optional<ResetCode>{};
    if (!issue) return std::optional<ResetCode>(ResetCode{std::move(email), {}});
    // Only the digest is stored: the database alone cannot reset a password.
    std::string code = auth::RandomToken(24);
    PasswordResetToken t;
    t.staff_id = (*found)->id;
    t.token = auth::sha256_hex(code);
    t.expires_at = now() + kResetCodeLifetime;
    if (auto st = db::insert(db, t); !st) return failed(st.error());
    return std::optional<ResetCode>(ResetCode{std::move(email), std::move(code)});
}

// Works in two stages. The lookup spares the cost of bcrypt for a code that is unknown, used or
// expired. The transaction then repeats the same conditions, because the code can be used or
// expire while the hash is being made, and its answer is the one that counts.
Outcome<PasswordReset> reset_password(db::Database& db, std::string_view code,
                                      std::string_view new_password) {
    if (new_password.size() < kMinPasswordBytes) return refused(Refusal::short_password);
    // Lets a user type "AB12" for "ab12". issue_reset_code hashes the code as generated, so the
    // digests match only as long as generated codes contain no capitals.
    std::string digest = auth::sha256_hex(to_lower_ascii(code));
    auto found = db::first<PasswordResetToken>(
        db, "token = ? AND used_at IS NULL AND expires_at > ?", {digest, now()});
    if (!found || !*found) return refused(Refusal::bad_reset_code);
    const PasswordResetToken t = std::move(**found);
    auto account = by_id(db, t.staff_id);
    if (!account) return failed(account.error());
    if (!*account) return refused(Refusal::code_without_account);
    auto hash = auth::HashPassword(new_password);
    if (!hash) return failed(hash.error());

    // The lambda can return only a Status, so the reason for stopping early leaves it through this
    // variable.
    enum class Step { done, code_gone, account_gone } step = Step::done;
    auto st = db.transaction([&](db::Connection& c) -> Status {
        Time at = now();
        // Suppose two resets with one code both passed the lookup. The first update changes 1 row;
        // the second waits for that commit, finds used_at set, changes 0 rows and ends as
        // code_gone.
        auto used = c.exec(
            "UPDATE password_reset_tokens SET used_at = ? WHERE id = ? AND used_at IS NULL AND "
            "expires_at > ?",
            {at, t.id, at});
        if (!used) return used.error();
        if (used->affected_rows != 1) {
            // Nothing was written, so committing the empty transaction is harmless.
            step = Step::code_gone;
            return {};
        }
        auto set = set_password(c, t.staff_id, *hash, false);
        if (!set) return set.error();
        if (set->affected_rows != 1) {
            // An error rolls back, which leaves the code unused.
            step = Step::account_gone;
            return make_error("account gone");
        }
        return {};
    });
    // Tested before st because this path returns an error on purpose to force the rollback, and
    // would otherwise be reported as failed. code_gone is tested after st, so a failed commit is
    // still reported as a failure.
    if (step == Step::account_gone) return refused(Refusal::code_without_account);
    if (!st) return failed(st.error());
    if (step == Step::code_gone) return refused(Refusal::bad_reset_code);
    return PasswordReset{t.staff_id};
}

// Unlike provision, this does not consult the allow-list, and it refuses any existing account,
// active or locked, as a duplicate.
Outcome<TemporaryPassword> add_account(db::Database& db, std::string_view raw_email,
                                       std::string full_name) {
    std::string email = auth::normalizeEmail(raw_email);
    if (!is_well_formed_address(email)) return refused(Refusal::malformed_address);
    // Spares a bcrypt hash when the address is already taken. It does not replace the unique
    // index, which settles the race handled below.
    auto found = by_email(db, email);
    if (!found) return failed(found.error());
    if (*found) return refused(Refusal::duplicate);
    auto created = create_with_temporary_password(db, email, std::move(full_name));
    if (!created) {
        // Provisioned by someone else since the lookup.
        if (created.error().code == kDuplicateKey) return refused(Refusal::duplicate);
        return failed(created.error());
    }
    return std::move(*created);
}

Outcome<TemporaryPassword> reset_to_temporary_password(db::Database& db,
                                                       std::string_view email) {
    auto found = existing(db, email);
    // get_if gives null when found holds an account, so the std::get on the next line cannot
    // throw.
    if (auto* r = std::get_if<Refused>(&found)) return std::move(*r);
    StaffAccount a = std::move(std::get<StaffAccount>(found));
    std::string password = auth::RandomPassword(kTemporaryPasswordLength);
    auto hash = auth::HashPassword(password);
    if (!hash) return failed(hash.error());

    bool gone = false;
    auto st = db.transaction([&](db::Connection& c) -> Status {
        // Codes before the account, the order a reset by code locks them in,
        // so the two never wait on each other.
        auto codes = db::update_columns(c, "password_reset_tokens", {{"used_at", round_ms(now())}},
                                        "staff_id = ? AND used_at IS NULL", {a.id}, false);
        // The row count is not checked, since an account without unused codes is normal. The
        // used_at IS NULL condition keeps the original time on codes already used.
        if (!codes) return codes.error();
        auto set = set_password(c, a.id, *hash, true);
        if (!set) return set.error();
        // The error also rolls back the marking of the codes. The flag, read before st, turns it
        // into no_account instead of failed.
        if (set->affected_rows != 1) {
            gone = true;
            return make_error("account gone");
        }
        return {};
    });
    if (gone) return refused(Refusal::no_account);
    if (!st) return failed(st.error());
    a.password_hash = std::move(*hash);
    a.must_change_password = true;
    return TemporaryPassword{std::move(a), std::move(password)};
}

// sign_in refuses an account by this column; the password is not touched, so unlocking brings the
// old one back into use. The affected row count is not read, so asking for the state the account
// already has succeeds.
Outcome<StaffAccount> set_active(db::Database& db, std::string_view email, bool active) {
    auto found = existing(db, email);
    if (auto* r = std::get_if<Refused>(&found)) return std::move(*r);
    StaffAccount a = std::move(std::get<StaffAccount>(found));
    auto set = db::update_columns(db, "staff_accounts", {{"is_active", active}}, "id = ?", {a.id});
    if (!set) return failed(set.error());
    a.is_active = active;
    return a;
}

Outcome<StaffAccount> rename(db::Database& db, std::string_view email, std::string full_name) {
    auto found = existing(db, email);
    if (auto* r = std::get_if<Refused>(&found)) return std::move(*r);
    StaffAccount a = std::move(std::get<StaffAccount>(found));
    auto set =
        db::update_columns(db, "staff_accounts", {{"full_name", full_name}}, "id = ?", {a.id});
    if (!set) return failed(set.error());
    // Moved only now, because the update above still needed the text.
    a.full_name = std::move(full_name);
    return a;
}

Outcome<StaffAccount> remove_account(db::Database& db, std::string_view email) {
    auto found = existing(db, email);
    if (auto* r = std::get_if<Refused>(&found)) return std::move(*r);
    StaffAccount a = std::move(std::get<StaffAccount>(found));
    auto st = db.transaction([&](db::Connection& c) -> Status {
        // Rows that refer to the account go before the account itself. Taking the codes first is
        // also the order reset_password uses, so neither can hold one lock while waiting for the
        // other's.
        for (const char* sql : {"DELETE FROM password_reset_tokens WHERE staff_id = ?",
                                "DELETE FROM staff_github_auth WHERE staff_id = ?",
                                "DELETE FROM staff_accounts WHERE id = ?"}) {
            // Returning the error rolls back the earlier deletes, so an account never loses only
            // part of its rows.
            if (auto r = c.exec(sql, {a.id}); !r) return r.error();
        }
        return {};
    });
    if (!st) return failed(st.error());
    // The row as loaded before the deletion, so the caller can still say what was removed.
    return a;
}

Result<std::vector<StaffAccount>> list_accounts(db::Database& db) {
    return db::find<StaffAccount>(db, "ORDER BY email asc");
}

Result<std::vector<EmailDomain>> list_email_domains(db::Database& db) {
    return db::find<EmailDomain>(db, "ORDER BY domain asc");
}

Outcome<EmailDomain> add_email_domain(db::Database& db, std::string_view raw_domain) {
    // Trimmed and lowered like an address; nothing else is checked.
    std::string domain = auth::normalizeEmail(raw_domain);
    if (domain.empty()) return refused(Refusal::domain_required);
    auto found = db::first<EmailDomain>(db, "domain = ?", {domain});
    if (!found) return failed(found.error());
    // Adding a domain twice is not a refusal: the stored row comes back unchanged, whatever its
    // is_active says.
    if (*found) return std::move(**found);
    EmailDomain d;
    d.domain = std::move(domain);
    d.is_active = true;
    if (auto st = db::insert(db, d); !st) return failed(st.error());
    return d;
}

// Only an error is passed on. How much was removed is not looked at, so repeating a removal is
// harmless.
Status remove_email_domain(db::Database& db, std::uint64_t id) {
    auto removed = db::remove<EmailDomain>(db, "id = ?", {id});
    if (!removed) return removed.error();
    return {};
}

}  // namespace tavrin::accounts
