// Every table of the schema, for migration and for checks over all of them.
#pragma once

#include <vector>

#include "db/schema.hpp"

namespace tavrin::models {

// In the order in which start-up creates or extends them.
const std::vector<const db::Table*>& all_tables();

}  // namespace tavrin::models
