#include "realtime/ws_hub.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <mutex>

#include "core/log.hpp"

namespace tavrin::realtime {

namespace json = boost::json;

void SocketClient::WriteJSON(std::string_view event, const json::value& data) {
    Send(std::make_shared<const std::string>(envelope(event, data)), false);
}

namespace {

// Control messages without data, shared by every connection that gets them.
std::shared_ptr<const std::string> command(std::string_view event) {
    return std::make_shared<const std::string>(envelope(event, nullptr));
}
const std::shared_ptr<const std::string>& start_screenshot() {
    static const auto m = command("start_screenshot_stream");
    return m;
}
const std::shared_ptr<const std::string>& start_webcam() {
    static const auto m = command("start_webcam_stream");
    return m;
}
const std::shared_ptr<const std::string>& stop_screenshot() {
    static const auto m = command("stop_screenshot_stream");
    return m;
}
const std::shared_ptr<const std::string>& stop_webcam() {
    static const auto m = command("stop_webcam_stream");
    return m;
}

void send_start(SocketClient& c) {
    c.Send(start_screenshot(), false);
    c.Send(start_webcam(), false);
}
void send_stop(SocketClient& c) {
    c.Send(stop_screenshot(), false);
    c.Send(stop_webcam(), false);
}

bool erase_value(std::vector<std::string>& list, const std::string& v) {
    auto it = std::find(list.begin(), list.end(), v);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

// Control messages are queued while the lock is held: queueing never waits,
// and it keeps start and stop commands in the order the table changed.
void WsHub::Register(const std::shared_ptr<SocketClient>& c) {
    std::unique_lock lk(mu_);
    if (c->role == kRoleStudent) {
        student_clients_[c->student_id] = c;
        log::info("[WS] Student {} registered (Address: {}, Class: {})", c->student_id, c->addr,
                  c->class_id);
        if (stream_subscribers_.contains(c->student_id)) {
            send_start(*c);
            log::info("[WS] Student {} has active subscribers. Sent start stream commands.",
                      c->student_id);
        }
    } else if (c->role == kRoleTeacher) {
        teacher_clients_[c->addr] = c;
        if (c->staff_id != 0) staff_addrs_[c->staff_id].push_back(c->addr);
        log::info("[WS] Teacher registered (Address: {}, Staff: {})", c->addr, c->staff_id);
    }
}

void WsHub::Unregister(const std::shared_ptr<SocketClient>& c) {
    std::vector<ViewEvent> ended;
    {
        std::unique_lock lk(mu_);
        remove_client(c, ended);
    }
    report(std::move(ended));
}

void WsHub::remove_client(const ClientPtr& c, std::vector<ViewEvent>& ended) {
    if (c->role == kRoleStudent) {
        // A student's newer connection replaced this one: the student is
        // still online there, and its subscriptions stay.
        auto it = student_clients_.find(c->student_id);
        if (it == student_clients_.end() || it->second != c) return;
        student_clients_.erase(it);
        log::info("[WS] Student {} disconnected", c->student_id);
        auto subs = stream_subscribers_.find(c->student_id);
        if (subs == stream_subscribers_.end()) return;
        auto stopped = std::make_shared<const std::string>(
            envelope("teacher:stream-stopped", json::object{{"studentId", c->student_id}}));
        for (auto& addr : subs->second) {
            if (auto t = teacher_clients_.find(addr); t != teacher_clients_.end())
                t->second->Send(stopped, false);
            note_view(ended, ViewEvent::Kind::closed, addr, c->student_id, kViewStudentLeft);
        }
        stream_subscribers_.erase(subs);
    } else if (c->role == kRoleTeacher) {
        auto t = teacher_clients_.find(c->addr);
        if (t == teacher_clients_.end() || t->second != c) return;
        teacher_clients_.erase(t);
        if (c->staff_id != 0) {
            if (auto s = staff_addrs_.find(c->staff_id); s != staff_addrs_.end()) {
                erase_value(s->second, c->addr);
                if (s->second.empty()) staff_addrs_.erase(s);
            }
        }
        log::info("[WS] Teacher {} disconnected", c->addr);
        for (auto it = stream_subscribers_.begin(); it != stream_subscribers_.end();) {
            if (!erase_value(it->second, c->addr)) {
                ++it;
                continue;
            }
            note_view(ended, ViewEvent::Kind::closed, c->addr, it->first, kViewTeacherLeft);
            if (!it->second.empty()) {
                ++it;
                continue;
            }
            if (auto s = student_clients_.find(it->first); s != student_clients_.end())
                send_stop(*s->second);
            it = stream_subscribers_.erase(it);
        }
    }
}

void WsHub::Subscribe(const std::string& teacher_addr, std::int64_t student_id) {
    std::vector<ViewEvent> opened;
    {
        std::unique_lock lk(mu_);
        auto& list = stream_subscribers_[student_id];
        if (std::find(list.begin(), list.end(), teacher_addr) == list.end()) {
            list.push_back(teacher_addr);
            log::info("[WS] Teacher {} subscribed to student {} stream", teacher_addr, student_id);
            note_view(opened, ViewEvent::Kind::opened, teacher_addr, student_id);
        }
        if (auto s = student_clients_.find(student_id); s != student_clients_.end())
            send_start(*s->second);
    }
    report(std::move(opened));
}

void WsHub::Unsubscribe(const std::string& teacher_addr, std::int64_t student_id) {
    std::vector<ViewEvent> ended;
    {
        std::unique_lock lk(mu_);
        auto it = stream_subscribers_.find(student_id);
        if (it == stream_subscribers_.end()) return;
        if (erase_value(it->second, teacher_addr))
            note_view(ended, ViewEvent::Kind::closed, teacher_addr, student_id, kViewUnsubscribed);
        if (it->second.empty()) {
            stream_subscribers_.erase(it);
            log::info("[WS] Student {} has no more proctor subscribers. Stopping streams.",
                      student_id);
            if (auto s = student_clients_.find(student_id); s != student_clients_.end())
                send_stop(*s->second);
        }
    }
    report(std::move(ended));
}

void WsHub::note_view(std::vector<ViewEvent>& out, ViewEvent::Kind kind, const std::string& addr,
                      std::int64_t student_id, std::string_view reason) const {
    if (!audit_) return;
    // Once the server has ended every record, a disconnect has none left.
    if (kind == ViewEvent::Kind::closed && audit_ended_) return;
    ViewEvent e;
    e.kind = kind;
    e.teacher_addr = addr;
    e.student_id = student_id;
    e.at = now();
    e.reason = reason;
    if (auto t = teacher_clients_.find(addr); t != teacher_clients_.end())
        e.staff_id = t->second->staff_id;
    out.push_back(std::move(e));
}

void WsHub::report(std::vector<ViewEvent> events) {
    if (audit_ && !events.empty()) audit_->record(std::move(events));
}

void WsHub::DropAll() {
    decltype(student_clients_) students;
    decltype(teacher_clients_) teachers;
    {
        std::unique_lock lk(mu_);
        students.swap(student_clients_);
        teachers.swap(teacher_clients_);
        staff_addrs_.clear();
        stream_subscribers_.clear();
    }
    // The connections end here, outside the lock.
}

void WsHub::EndViewAudit() {
    if (!audit_) return;
    {
        std::unique_lock lk(mu_);
        if (audit_ended_) return;
        audit_ended_ = true;
    }
    audit_->close_all(kViewServerStopped);
}

void WsHub::RelayFrame(std::int64_t student_id, ClientEvent event, const json::value& data) {
    std::vector<ClientPtr> targets;
    {
        std::shared_lock lk(mu_);
        auto it = stream_subscribers_.find(student_id);
        if (it == stream_subscribers_.end()) return;
        targets.reserve(it->second.size());
        for (auto& addr : it->second)
            if (auto t = teacher_clients_.find(addr); t != teacher_clients_.end())
                targets.push_back(t->second);
    }
    if (targets.empty()) return;
    // Built once, outside the lock, and shared by every teacher's queue.
    auto frame =
        std::make_shared<const std::string>(teacher_frame(event, student_id, frame_image(data)));
    for (auto& t : targets) t->Send(frame, true);
    frames_relayed_.fetch_add(targets.size(), std::memory_order_relaxed);
}

HubFigures WsHub::figures() const {
    HubFigures f;
    {
        std::shared_lock lk(mu_);
        f.students = student_clients_.size();
        f.teachers = teacher_clients_.size();
        for (auto& [id, addrs] : stream_subscribers_) f.subscriptions += addrs.size();
    }
    f.frames_relayed = frames_relayed_.load(std::memory_order_relaxed);
    f.frames_dropped = frames_dropped_.load(std::memory_order_relaxed);
    f.queued_bytes = std::max<std::int64_t>(0, queued_bytes_.load(std::memory_order_relaxed));
    return f;
}

bool WsHub::IsStudentOnline(std::int64_t student_id) const {
    std::shared_lock lk(mu_);
    return student_clients_.contains(student_id);
}

std::vector<std::int64_t> WsHub::GetOnlineStudentIDs(std::int64_t class_id) const {
    std::vector<std::int64_t> out;
    std::shared_lock lk(mu_);
    for (auto& [id, c] : student_clients_)
        if (c->class_id == class_id) out.push_back(id);
    return out;
}

void WsHub::push_to_student(std::int64_t student_id, std::string_view event,
                            const json::object& payload) {
    ClientPtr target;
    {
        std::shared_lock lk(mu_);
        auto it = student_clients_.find(student_id);
        if (it == student_clients_.end()) return;
        target = it->second;
    }
    target->WriteJSON(event, payload);
}

void WsHub::PushExamToStudent(std::int64_t student_id, const json::object& payload) {
    push_to_student(student_id, "exam:paper-sent", payload);
}

void WsHub::PushChatToStudent(std::int64_t student_id, const json::object& payload) {
    push_to_student(student_id, "chat:message", payload);
}

void WsHub::PushChatToStaff(std::uint64_t staff_id, json::object& payload) {
    payload["targetStaffId"] = staff_id;
    auto message = std::make_shared<const std::string>(envelope("chat:message", payload));
    std::shared_lock lk(mu_);
    auto it = staff_addrs_.find(staff_id);
    if (it == staff_addrs_.end()) return;
    for (auto& addr : it->second)
        if (auto t = teacher_clients_.find(addr); t != teacher_clients_.end())
            t->second->Send(message, false);
}

}  // namespace tavrin::realtime
