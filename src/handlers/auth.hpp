// Staff account endpoints: provision, login, own account, password change
// and reset, the staff list and the e-mail domain allow-list.
#pragma once

#include "db/database.hpp"
#include "http/router.hpp"
#include "mail/mail.hpp"

namespace tavrin::handlers {

http::Handler ProvisionStaffHandler(db::Database& db, const mail::Config& mail);
http::Handler LoginStaffHandler(db::Database& db);
http::Handler ForgotPasswordHandler(db::Database& db, const mail::Config& mail);
http::Handler ResetPasswordHandler(db::Database& db);
http::Handler MeStaffHandler(db::Database& db);
http::Handler ChangePasswordHandler(db::Database& db);
http::Handler ListEmailDomainsHandler(db::Database& db);
http::Handler AddEmailDomainHandler(db::Database& db);
http::Handler DeleteEmailDomainHandler(db::Database& db);
http::Handler ListStaffHandler(db::Database& db);

}  // namespace tavrin::handlers
