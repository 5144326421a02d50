/*
 * Describes the tables for staff accounts, permitted e-mail domains and password-reset tokens.
 * Each description is built on first use and then shared. Credentials are marked hidden so that
 * they stay out of the JSON, and the unique indexes let the database itself refuse a second row
 * with the same e-mail, domain or token.
 */
#include "models/staff.hpp"

#include "models/columns.hpp"

namespace tavrin::models {

using db::JsonMode;

const db::Table& StaffAccount::table() {
    // The two flags default to true in the database, so a row inserted without them is active and
    // has to change its password. full_name and password_changed_at may be null.
    static const db::Table t{
        "staff_accounts",
        {col::id(),
         col::created_at(),
         col::updated_at(),
         {"email", "varchar(255)", true, {}, false, "email"},
         {"password_hash", "varchar(255)", true, {}, false, "passwordHash", JsonMode::hidden},
         {"full_name", "varchar(255)", false, {}, false, "fullName"},
         {"must_change_password", "boolean", true, "true", false, "mustChangePassword"},
         {"is_active", "boolean", true, "true", false, "isActive"},
         // Tokens issued before this instant are refused.
         {"password_changed_at", "datetime(3)", false, {}, false, "passwordChangedAt",
          JsonMode::hidden}},
        {"id"},
        {{"idx_staff_accounts_email", true, {"email"}}}};
    return t;
}

const db::Table& EmailDomain::table() {
    static const db::Table t{"email_domains",
                             {col::id(),
                              col::created_at(),
                              {"domain", "varchar(128)", true, {}, false, "domain"},
                              {"is_active", "boolean", true, "true", false, "isActive"}},
                             {"id"},
                             {{"idx_email_domains_domain", true, {"domain"}}}};
    return t;
}

const db::Table& PasswordResetToken::table() {
    // staff_id has a plain index because one account may own several tokens, while the token
    // itself is unique and so finds at most one row. used_at stays null until the token is spent
    // and is then left out of the JSON.
    static const db::Table t{
        "password_reset_tokens",
        {col::id(),
         col::created_at(),
         {"staff_id", "bigint unsigned", true, {}, false, "staffId"},
         {"token", "varchar(64)", true, {}, false, "token", JsonMode::hidden},
         {"expires_at", "datetime(3)", true, {}, false, "expiresAt"},
         {"used_at", "datetime(3)", false, {}, false, "usedAt", JsonMode::omit_empty}},
        {"id"},
        {{"idx_password_reset_tokens_staff_id", false, {"staff_id"}},
         {"idx_password_reset_tokens_token", true, {"token"}}}};
    return t;
}

}  // namespace tavrin::models
