// The long-lived objects built at start-up and shared by every request.
#pragma once

#include "db/database.hpp"
#include "mail/mail.hpp"

namespace tavrin::app {

struct Services {
    db::Database& db;
    const mail::Config& mail;
};

}  // namespace tavrin::app
