// Small pure functions shared by everything that talks to the portal or
// shows its attendance statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time.hpp"

namespace tavrin::portal {

// The portal user id (the `id` claim) of a portal token. The signature is the
// portal's to check; the server only reads this claim of its own token.
Result<std::int64_t> ParseUserIDFromToken(std::string_view token);

// Vietnamese label of an attendance status code; unknown codes read as absent
// without leave.
std::string_view AttendanceStatusLabel(std::int64_t status);

// Minutes from `start` to `end` ("HH:MM", a seconds part is ignored); may be
// zero or negative.
int ShiftDurationMinutes(std::string_view start, std::string_view end);

// Today in the host's local zone, YYYY-MM-DD.
std::string NowDateVN();

// A portal date "YYYY-MM-DD" as local midnight; nothing when it is not a
// real calendar day in exactly that form.
std::optional<Time> ParsePortalDate(std::string_view text);

}  // namespace tavrin::portal
