/*
 * Decides whether an address's domain is accepted, with at most two counts on email_domains; a
 * failed query is returned as an error, not as a refusal.
 */
#include "auth/email_domains.hpp"

#include "auth/email.hpp"
#include "core/settings.hpp"

namespace tavrin::auth {

Result<bool> IsEmailDomainAllowed(db::Database& db, std::string_view email) {
    std::string domain = EmailDomainPart(email);
    if (domain.empty()) return false;
    auto active = db.query("SELECT COUNT(*) FROM email_domains WHERE is_active = ?", {true});
    if (!active) return active.error();
    // Only active rows count, so a table whose rows are all inactive falls back to the
    // administrator rule too.
    if (db::as_int(active->rows.at(0).at(0)) == 0) {
        auto admin = settings::super_admin_email();
        return !admin.empty() && normalizeEmail(email) == admin;
    }
    auto listed = db.query("SELECT COUNT(*) FROM email_domains WHERE domain = ? AND is_active = ?",
                           {domain, true});
    if (!listed) return listed.error();
    return db::as_int(listed->rows.at(0).at(0)) > 0;
}

}  // namespace tavrin::auth
