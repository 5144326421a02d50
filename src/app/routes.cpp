// The route table. Order matters: a request runs through the entries in
// registration order, so the public routes come before the staff guard, and
// every other /api request meets the guard first.
#include "app/routes.hpp"

#include <boost/json/object.hpp>

#include "handlers/staff_guard.hpp"
#include "http/app.hpp"

namespace tavrin::app {

void register_routes(http::App& app, Services& s) {
    auto& r = app.router();
    r.use("/ws", http::websocket_guard);

    // Public routes: the student agent and the public pages.
    r.get("/api/health", [](http::Request&) { return http::ok(); });

    // Staff routes.
    r.use("/api", handlers::RequireStaff(s.db));

    r.static_files("/", "../landing_page");
}

}  // namespace tavrin::app
