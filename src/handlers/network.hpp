// Wi-Fi: the agents' reports and policy, the pool staff pick from, and the
// accepted networks.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler GetStudentWifiPolicyHandler(app::Services& s);
http::Handler ReportWifiHandler(app::Services& s);
http::Handler ListWifiPoolHandler(app::Services& s);
http::Handler ListAcceptedWifisHandler(app::Services& s);
http::Handler SaveAcceptedWifisHandler(app::Services& s);
http::Handler AddAcceptedWifiHandler(app::Services& s);
http::Handler DeleteAcceptedWifiHandler(app::Services& s);

}  // namespace tavrin::handlers
