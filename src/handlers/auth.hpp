// Staff account endpoints: provision, login, own account, password change
// and reset, the staff list and the e-mail domain allow-list. The rules live
// in accounts/; these decode, call one operation and answer.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ProvisionStaffHandler(Services& s);
http::Handler LoginStaffHandler(Services& s);
http::Handler ForgotPasswordHandler(Services& s);
http::Handler ResetPasswordHandler(Services& s);
http::Handler MeStaffHandler(Services& s);
http::Handler ChangePasswordHandler(Services& s);
http::Handler ListEmailDomainsHandler(Services& s);
http::Handler AddEmailDomainHandler(Services& s);
http::Handler DeleteEmailDomainHandler(Services& s);
http::Handler ListStaffHandler(Services& s);

}  // namespace tavrin::handlers
