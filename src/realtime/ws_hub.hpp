// The process-wide table of open sockets and proctoring subscriptions. One
// reader-writer lock guards the four tables; sending only queues a message
// on the connection (its own small lock), so no lock here waits on the
// network.
//
// With a link to other instances, teachers are keyed "<instance>/<host:port>"
// and a student's subscriber list holds, besides the teachers here, the
// teachers of other instances while the student is connected here. The
// student's instance thus decides alone, as one process would, when the
// streams start and stop; the watching instances keep their own teachers'
// subscriptions to fan frames out and to tell them the stream stopped.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "realtime/hub.hpp"
#include "realtime/hub_link.hpp"
#include "realtime/protocol.hpp"
#include "realtime/view_audit.hpp"

namespace tavrin::realtime {

// One open connection as the hub sees it.
class SocketClient {
  public:
    virtual ~SocketClient() = default;

    std::int64_t student_id = 0;
    std::int64_t class_id = 0;
    std::uint64_t staff_id = 0;
    std::string role;
    std::string addr;  // remote host:port; names a teacher connection

    // Queues one text message and returns at once. Stream frames may be
    // dropped, oldest first, when the peer reads too slowly; other messages
    // never are.
    virtual void Send(std::shared_ptr<const std::string> text, bool stream_frame) = 0;

    // An envelope of a control event.
    void WriteJSON(std::string_view event, const boost::json::value& data);
};

// What the metrics page shows of the hub.
struct HubFigures {
    std::size_t students = 0, teachers = 0, subscriptions = 0;
    std::uint64_t frames_relayed = 0;       // frames queued for teachers
    std::uint64_t frames_dropped = 0;       // stream frames dropped for slow readers
    std::int64_t queued_bytes = 0;          // messages waiting in connections' queues
    std::uint64_t link_frames_dropped = 0;  // frames for other instances dropped
};

class WsHub final : public Hub {
  public:
    HubFigures figures() const;
    // Kept by the connections as their queues change.
    void note_dropped_frame() { frames_dropped_.fetch_add(1, std::memory_order_relaxed); }
    void note_queued_bytes(std::int64_t delta) {
        queued_bytes_.fetch_add(delta, std::memory_order_relaxed);
    }

    // Set once, before the first connection; null records nothing.
    void set_view_audit(ViewAudit* audit) { audit_ = audit; }
    // Set once, before the first connection; null keeps the hub to this
    // process. The link must outlive every call into the hub.
    void set_link(HubLink* link);
    // Shutdown, before the sockets are sent away: every subscription still
    // open is recorded as ended by the server, and the disconnects that
    // follow record nothing more.
    void EndViewAudit();
    // After the transport has stopped: lets go of the sockets that did not
    // close in time while the event loops they belong to still exist (a
    // socket must not outlive its loop).
    void DropAll();

    void Register(const std::shared_ptr<SocketClient>& c);
    void Unregister(const std::shared_ptr<SocketClient>& c);
    void Subscribe(const std::string& teacher_addr, std::int64_t student_id);
    void Unsubscribe(const std::string& teacher_addr, std::int64_t student_id);
    // `image_json` is the frame's image as JSON text.
    void RelayFrame(std::int64_t student_id, ClientEvent event, std::string_view image_json);

    bool IsStudentOnline(std::int64_t student_id) const override;
    std::vector<std::int64_t> GetOnlineStudentIDs(std::int64_t class_id) const override;
    void PushExamToStudent(std::int64_t student_id, const boost::json::object& payload) override;
    void PushChatToStudent(std::int64_t student_id, const boost::json::object& payload) override;
    void PushChatToStaff(std::uint64_t staff_id, boost::json::object& payload) override;

    // From the link: what other instances did. A teacher key of another
    // instance enters a list only while the student is connected here.
    void RemoteSubscribe(const std::string& teacher_key, std::int64_t student_id);
    void RemoteUnsubscribe(const std::string& teacher_key, std::int64_t student_id);
    // The subscriptions waiting for a student who just connected here.
    void RemoteSubscribers(std::int64_t student_id, const std::vector<std::string>& teacher_keys);
    void RemoteFrame(std::int64_t student_id, const std::shared_ptr<const std::string>& frame);
    // A student watched from here left its instance (or the instance died).
    void RemoteStudentLeft(std::int64_t student_id);
    // The student connected to another instance since connecting here: that
    // connection is the student's now, as a newer one here would be.
    void StudentMovedAway(std::int64_t student_id);
    // An instance died: its teachers count as disconnected. Gives the
    // subscriptions dropped, as (student, teacher key).
    std::vector<std::pair<std::int64_t, std::string>> RemoteInstanceGone(std::string_view instance);
    void DeliverToStudent(std::int64_t student_id, const std::shared_ptr<const std::string>& text);
    void DeliverToStaff(std::uint64_t staff_id, const std::shared_ptr<const std::string>& text);

    // What the link announces again after Redis came back, and watches.
    struct LocalView {
        std::vector<std::pair<std::int64_t, std::int64_t>> students;      // (student, class)
        std::vector<std::pair<std::string, std::int64_t>> subscriptions;  // teachers here
        std::vector<std::int64_t> watched_elsewhere;  // students not here, watched from here
        std::vector<std::string> remote_instances;    // of the other teachers in the lists
    };
    LocalView local_view() const;

  private:
    using ClientPtr = std::shared_ptr<SocketClient>;

    // Under mu_ (written): unregisters `c`, noting the subscriptions it ends.
    void remove_client(const ClientPtr& c, std::vector<ViewEvent>& ended);
    // Under mu_ (written): one subscription began or ended.
    void note_view(std::vector<ViewEvent>& out, ViewEvent::Kind kind, const std::string& addr,
                   std::int64_t student_id, std::string_view reason = {}) const;
    // After mu_ is released: the audit never runs under the hub's lock.
    void report(std::vector<ViewEvent> events);

    void push_to_student(std::int64_t student_id, std::string_view event,
                         const boost::json::object& payload);

    std::string teacher_key(const std::string& addr) const { return key_prefix_ + addr; }
    bool is_local_key(std::string_view key) const { return key.starts_with(key_prefix_); }

    std::atomic<std::uint64_t> frames_relayed_{0}, frames_dropped_{0};
    std::atomic<std::int64_t> queued_bytes_{0};
    mutable std::shared_mutex mu_;
    std::unordered_map<std::int64_t, ClientPtr> student_clients_;
    std::unordered_map<std::string, ClientPtr> teacher_clients_;
    std::unordered_map<std::uint64_t, std::vector<std::string>> staff_addrs_;
    std::unordered_map<std::int64_t, std::vector<std::string>> stream_subscribers_;
    ViewAudit* audit_ = nullptr;
    bool audit_ended_ = false;  // under mu_
    HubLink* link_ = nullptr;
    std::string key_prefix_;  // "<instance>/" with a link, empty without
};

}  // namespace tavrin::realtime
