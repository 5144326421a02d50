// What instances of the server sharing one database agree through: leases
// (one holder of a named piece of work at a time) and the status of the
// background jobs, so that every instance can tell how a run elsewhere goes.
#pragma once

#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

// A named claim that ends at `expires_at` unless its holder extends it.
// Compared against the database's clock only, never an instance's.
struct Lease {
    std::string name;    // "ticker", "sync:classes", "publish:room:7"
    std::string holder;  // the instance (and run) that has it
    Time expires_at{};

    static const db::Table& table();
    TAVRIN_FIELDS(name, holder, expires_at)
};

// The last status a background job reported, as its status route shows it.
struct JobStatus {
    std::string name;  // "sync:classes", "sync:students"
    std::string status;
    Time updated_at{};  // the reporting instance's clock

    static const db::Table& table();
    TAVRIN_FIELDS(name, status, updated_at)
};

}  // namespace tavrin::models
