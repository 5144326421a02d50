#pragma once

#include "handlers/services.hpp"
#include "http/app.hpp"

namespace tavrin::app {

// Registers the whole route table, in order, then the landing page.
void register_routes(http::App& app, handlers::Services& services);

}  // namespace tavrin::app
