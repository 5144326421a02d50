// What the rest of the server may ask of the realtime hub: who is online, and
// pushes to a student's or a staff member's open sockets. No Beast here, so
// handlers and jobs can use it.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <vector>

namespace tavrin::realtime {

class Hub {
  public:
    virtual ~Hub() = default;

    virtual bool IsStudentOnline(std::int64_t student_id) const = 0;
    // Students connected with this class, in no particular order.
    virtual std::vector<std::int64_t> GetOnlineStudentIDs(std::int64_t class_id) const = 0;

    // Each push goes to the connections open right now and is queued on
    // them without waiting for the network; nobody online means nothing
    // happens (nothing is kept for later).
    virtual void PushExamToStudent(std::int64_t student_id, const boost::json::object& payload) = 0;
    virtual void PushChatToStudent(std::int64_t student_id, const boost::json::object& payload) = 0;
    // Adds `targetStaffId` to the caller's payload, then sends it to every
    // teacher connection of that staff member.
    virtual void PushChatToStaff(std::uint64_t staff_id, boost::json::object& payload) = 0;
};

}  // namespace tavrin::realtime
