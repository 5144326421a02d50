// What the hub asks of the other instances of a deployment, when there are
// any. The hub does everything for its own sockets first, then tells the
// link; the link carries it to the instance where the other side is and
// hands what arrives from there back to the hub's Remote* verbs. No Beast
// here and no Redis either: the link is implemented elsewhere.
//
// Every verb but the two queries only queues work and returns at once; the
// hub may call them under its lock so that they leave in the order its
// tables changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::realtime {

class HubLink {
  public:
    virtual ~HubLink() = default;

    // This instance's id: teacher keys are "<instance>/<host:port>".
    virtual const std::string& instance() const = 0;

    // A student's connection here became (or stopped being) the student's
    // connection for the whole deployment.
    virtual void student_joined(std::int64_t student_id, std::int64_t class_id) = 0;
    virtual void student_left(std::int64_t student_id, std::int64_t class_id) = 0;
    // A teacher here subscribed or unsubscribed, wherever the student is.
    virtual void subscribed(const std::string& teacher_key, std::int64_t student_id) = 0;
    virtual void unsubscribed(const std::string& teacher_key, std::int64_t student_id) = 0;
    // A frame of a student here for the teachers of `instances`.
    virtual void relay_frame(std::int64_t student_id, const std::vector<std::string>& instances,
                             const std::shared_ptr<const std::string>& frame) = 0;
    // An envelope for a student not connected here, or for a staff member's
    // teacher connections on the other instances.
    virtual void push_to_student(std::int64_t student_id,
                                 const std::shared_ptr<const std::string>& envelope) = 0;
    virtual void push_to_staff(std::uint64_t staff_id,
                               const std::shared_ptr<const std::string>& envelope) = 0;

    // Blocking, for a bounded while; what the other instances hold, with
    // false or nothing when they cannot be asked.
    virtual bool student_online(std::int64_t student_id) = 0;
    virtual std::vector<std::int64_t> online_in_class(std::int64_t class_id) = 0;

    // Stream frames for other instances dropped before they left: Redis
    // was away or the queue towards it full.
    virtual std::uint64_t frames_dropped() const = 0;
};

}  // namespace tavrin::realtime
