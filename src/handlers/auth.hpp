// Staff account endpoints: provision, login, own account, password change
// and reset, the staff list and the e-mail domain allow-list. The rules live
// in accounts/; these decode, call one operation and answer.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ProvisionStaffHandler(app::Services& s);
http::Handler LoginStaffHandler(app::Services& s);
http::Handler ForgotPasswordHandler(app::Services& s);
http::Handler ResetPasswordHandler(app::Services& s);
http::Handler MeStaffHandler(app::Services& s);
http::Handler ChangePasswordHandler(app::Services& s);
http::Handler ListEmailDomainsHandler(app::Services& s);
http::Handler AddEmailDomainHandler(app::Services& s);
http::Handler DeleteEmailDomainHandler(app::Services& s);
http::Handler ListStaffHandler(app::Services& s);

}  // namespace tavrin::handlers
