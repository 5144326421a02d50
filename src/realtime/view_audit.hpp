// Where the hub reports the start and end of each proctoring subscription.
// No Beast and no database here: the hub only describes what changed, and
// the receiver decides how and when it is stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace tavrin::realtime {

struct ViewEvent {
    enum class Kind { opened, closed };
    Kind kind = Kind::opened;
    std::uint64_t staff_id = 0;
    std::string teacher_addr;  // the teacher connection's host:port
    std::int64_t student_id = 0;
    Time at{};
    std::string_view reason;  // closed only; one of the constants below
};

inline constexpr std::string_view kViewUnsubscribed = "unsubscribed";
inline constexpr std::string_view kViewTeacherLeft = "teacher disconnected";
inline constexpr std::string_view kViewStudentLeft = "student disconnected";
inline constexpr std::string_view kViewServerStopped = "server stopped";

class ViewAudit {
  public:
    virtual ~ViewAudit() = default;
    // Takes the events of one hub operation, in order. Called after the
    // hub's lock is released; must return at once, never waiting for the
    // database.
    virtual void record(std::vector<ViewEvent> events) = 0;
    // The server is going away: every subscription still open ends now.
    // Returns once that is stored (after everything recorded before it) or
    // after a short bound.
    virtual void close_all(std::string_view reason) = 0;
};

}  // namespace tavrin::realtime
