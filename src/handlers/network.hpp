// Wi-Fi: the agents' reports and policy, the pool staff pick from, and the
// accepted networks.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler GetStudentWifiPolicyHandler(Services& s);
http::Handler ReportWifiHandler(Services& s);
http::Handler ListWifiPoolHandler(Services& s);
http::Handler ListAcceptedWifisHandler(Services& s);
http::Handler SaveAcceptedWifisHandler(Services& s);
http::Handler AddAcceptedWifiHandler(Services& s);
http::Handler DeleteAcceptedWifiHandler(Services& s);

}  // namespace tavrin::handlers
