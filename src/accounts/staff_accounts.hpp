// Staff account operations, shared by the account endpoints and the
// operator's `staff` command. Nothing here knows of HTTP: a refusal is a
// value, and each caller turns it into its own answer.
//
// Every write names only the columns it changes. bcrypt takes a good part of
// a second under load, and a whole row saved back after it would undo a lock
// or a rename made meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "db/database.hpp"
#include "models/staff.hpp"

namespace tavrin::accounts {

using models::EmailDomain;
using models::StaffAccount;

inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr int kTemporaryPasswordLength = 12;

enum class Refusal {
    malformed_address,
    domain_not_allowed,
    locked,
    // Login: an unknown address and a wrong password look the same.
    wrong_credentials,
    no_account,
    wrong_old_password,
    short_password,
    bad_reset_code,
    // The reset code is valid but its account is gone.
    code_without_account,
    duplicate,
    domain_required,
    // Database, hashing or signing failed; `detail` holds the error's text.
    failed,
};

struct Refused {
    Refusal reason;
    std::string detail;
};

template <class T>
using Outcome = std::variant<T, Refused>;

struct Done {};

// An account and a fresh staff token for it.
struct SignedIn {
    StaffAccount account;
    std::string token;
};

// A password to hand to the account's owner exactly once.
struct TemporaryPassword {
    StaffAccount account;
    std::string password;
};

// What provisioning did: created the account (with `password`), or nothing
// because an active account already holds the address.
struct Provisioned {
    bool created = false;
    std::string email;
    std::string password;
};

// A fresh reset code for the account that holds `email`.
struct ResetCode {
    std::string email;
    std::string code;
};

// Provisioning's test of a normalised address: not empty, with an "@".
bool is_accepted_address(std::string_view email);
// The operator's command has no allow-list behind it, so it also wants
// exactly one "@" with text on both sides.
bool is_well_formed_address(std::string_view email);

// Self-service: checks of the address, the allow-list and an existing
// account, then a new account with a temporary password that must be
// changed at first sign-in.
Outcome<Provisioned> provision(db::Database& db, std::string_view email);

Outcome<SignedIn> sign_in(db::Database& db, std::string_view email, std::string_view password);

Outcome<StaffAccount> own_account(db::Database& db, std::uint64_t staff_id);

// Checks the new password's length, then the old password; gives the
// account as it now is and a fresh token.
Outcome<SignedIn> change_password(db::Database& db, std::uint64_t staff_id,
                                  std::string_view old_password, std::string_view new_password);

// Stores a new code for the account holding the address. Nothing (and no
// refusal) when no account holds it or the lookup failed, so the caller's
// answer cannot tell which addresses exist. With `issue` false the lookup
// is made the same way but no code is stored (the code is then empty): a
// throttled address gets the same answer as any other.
Outcome<std::optional<ResetCode>> issue_reset_code(db::Database& db, std::string_view email,
                                                   bool issue = true);

// Uses a reset code once. The code is consumed by one conditional update in
// the same transaction as the new password: two concurrent resets with one
// code cannot both succeed, and a failed write leaves the code unused.
struct PasswordReset {
    std::uint64_t staff_id = 0;
};
Outcome<PasswordReset> reset_password(db::Database& db, std::string_view code,
                                      std::string_view new_password);

// The operator's command. Addresses are normalised as provisioning does.
Outcome<TemporaryPassword> add_account(db::Database& db, std::string_view email,
                                       std::string full_name);
// A new temporary password that must be changed at first sign-in; the
// account's unused reset codes are marked used (codes are never deleted).
Outcome<TemporaryPassword> reset_to_temporary_password(db::Database& db, std::string_view email);
Outcome<StaffAccount> set_active(db::Database& db, std::string_view email, bool active);
Outcome<StaffAccount> rename(db::Database& db, std::string_view email, std::string full_name);
// Removes the account with its reset codes and GitHub connection.
Outcome<StaffAccount> remove_account(db::Database& db, std::string_view email);

Result<std::vector<StaffAccount>> list_accounts(db::Database& db);

// The allow-list.
Result<std::vector<EmailDomain>> list_email_domains(db::Database& db);
// The stored row for the domain, added when missing.
Outcome<EmailDomain> add_email_domain(db::Database& db, std::string_view domain);
Status remove_email_domain(db::Database& db, std::uint64_t id);

}  // namespace tavrin::accounts
