#include "realtime/ws_hub.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_set>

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

std::shared_ptr<const std::string> stream_stopped(std::int64_t student_id) {
    return std::make_shared<const std::string>(
        envelope("teacher:stream-stopped", json::object{{"studentId", student_id}}));
}

}  // namespace

void WsHub::set_link(HubLink* link) {
    link_ = link;
    key_prefix_ = link ? link->instance() + "/" : std::string();
}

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
        if (link_) link_->student_joined(c->student_id, c->class_id);
    } else if (c->role == kRoleTeacher) {
        auto key = teacher_key(c->addr);
        teacher_clients_[key] = c;
        if (c->staff_id != 0) staff_addrs_[c->staff_id].push_back(std::move(key));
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
        // The other instances drop their teachers' subscriptions too.
        if (link_) link_->student_left(c->student_id, c->class_id);
        auto subs = stream_subscribers_.find(c->student_id);
        if (subs == stream_subscribers_.end()) return;
        auto stopped = stream_stopped(c->student_id);
        for (auto& key : subs->second) {
            if (auto t = teacher_clients_.find(key); t != teacher_clients_.end())
                t->second->Send(stopped, false);
            note_view(ended, ViewEvent::Kind::closed, key, c->student_id, kViewStudentLeft);
        }
        stream_subscribers_.erase(subs);
    } else if (c->role == kRoleTeacher) {
        const auto key = teacher_key(c->addr);
        auto t = teacher_clients_.find(key);
        if (t == teacher_clients_.end() || t->second != c) return;
        teacher_clients_.erase(t);
        if (c->staff_id != 0) {
            if (auto s = staff_addrs_.find(c->staff_id); s != staff_addrs_.end()) {
                erase_value(s->second, key);
                if (s->second.empty()) staff_addrs_.erase(s);
            }
        }
        log::info("[WS] Teacher {} disconnected", c->addr);
        for (auto it = stream_subscribers_.begin(); it != stream_subscribers_.end();) {
            if (!erase_value(it->second, key)) {
                ++it;
                continue;
            }
            note_view(ended, ViewEvent::Kind::closed, key, it->first, kViewTeacherLeft);
            if (link_) link_->unsubscribed(key, it->first);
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
        const auto key = teacher_key(teacher_addr);
        auto& list = stream_subscribers_[student_id];
        if (std::find(list.begin(), list.end(), key) == list.end()) {
            list.push_back(key);
            log::info("[WS] Teacher {} subscribed to student {} stream", teacher_addr, student_id);
            note_view(opened, ViewEvent::Kind::opened, key, student_id);
        }
        if (auto s = student_clients_.find(student_id); s != student_clients_.end())
            send_start(*s->second);
        // Again on a repeat, as here: the student's instance sends the
        // start commands once more.
        if (link_) link_->subscribed(key, student_id);
    }
    report(std::move(opened));
}

void WsHub::Unsubscribe(const std::string& teacher_addr, std::int64_t student_id) {
    std::vector<ViewEvent> ended;
    {
        std::unique_lock lk(mu_);
        auto it = stream_subscribers_.find(student_id);
        if (it == stream_subscribers_.end()) return;
        const auto key = teacher_key(teacher_addr);
        if (erase_value(it->second, key)) {
            note_view(ended, ViewEvent::Kind::closed, key, student_id, kViewUnsubscribed);
            if (link_) link_->unsubscribed(key, student_id);
        }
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

void WsHub::note_view(std::vector<ViewEvent>& out, ViewEvent::Kind kind, const std::string& key,
                      std::int64_t student_id, std::string_view reason) const {
    if (!audit_) return;
    // Once the server has ended every record, a disconnect has none left.
    if (kind == ViewEvent::Kind::closed && audit_ended_) return;
    // Each instance records its own teachers' views.
    if (!is_local_key(key)) return;
    ViewEvent e;
    e.kind = kind;
    e.teacher_addr = key.substr(key_prefix_.size());
    e.student_id = student_id;
    e.at = now();
    e.reason = reason;
    if (auto t = teacher_clients_.find(key); t != teacher_clients_.end())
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

void WsHub::RelayFrame(std::int64_t student_id, ClientEvent event, std::string_view image_json) {
    std::vector<ClientPtr> targets;
    std::vector<std::string> instances;  // watching from elsewhere, once each
    {
        std::shared_lock lk(mu_);
        auto it = stream_subscribers_.find(student_id);
        if (it == stream_subscribers_.end()) return;
        targets.reserve(it->second.size());
        for (auto& key : it->second) {
            if (auto t = teacher_clients_.find(key); t != teacher_clients_.end()) {
                targets.push_back(t->second);
            } else if (link_ && !is_local_key(key)) {
                auto inst = key.substr(0, key.find('/'));
                if (std::find(instances.begin(), instances.end(), inst) == instances.end())
                    instances.push_back(std::move(inst));
            }
        }
    }
    if (targets.empty() && instances.empty()) return;
    // Built once, outside the lock, and shared by every teacher's queue and
    // every watching instance.
    auto frame = std::make_shared<const std::string>(teacher_frame(event, student_id, image_json));
    for (auto& t : targets) t->Send(frame, true);
    frames_relayed_.fetch_add(targets.size(), std::memory_order_relaxed);
    if (!instances.empty()) link_->relay_frame(student_id, instances, frame);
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
    if (link_) f.link_frames_dropped = link_->frames_dropped();
    return f;
}

bool WsHub::IsStudentOnline(std::int64_t student_id) const {
    {
        std::shared_lock lk(mu_);
        if (student_clients_.contains(student_id)) return true;
    }
    return link_ && link_->student_online(student_id);
}

std::vector<std::int64_t> WsHub::GetOnlineStudentIDs(std::int64_t class_id) const {
    std::vector<std::int64_t> out;
    {
        std::shared_lock lk(mu_);
        for (auto& [id, c] : student_clients_)
            if (c->class_id == class_id) out.push_back(id);
    }
    if (!link_) return out;
    // The link's answer holds this instance's students too, unless Redis
    // could not be asked; then those here are all that is known.
    std::unordered_set<std::int64_t> seen(out.begin(), out.end());
    for (auto id : link_->online_in_class(class_id))
        if (seen.insert(id).second) out.push_back(id);
    return out;
}

void WsHub::push_to_student(std::int64_t student_id, std::string_view event,
                            const json::object& payload) {
    ClientPtr target;
    {
        std::shared_lock lk(mu_);
        auto it = student_clients_.find(student_id);
        if (it != student_clients_.end()) target = it->second;
    }
    if (target) return target->WriteJSON(event, payload);
    if (link_)
        link_->push_to_student(student_id,
                               std::make_shared<const std::string>(envelope(event, payload)));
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
    DeliverToStaff(staff_id, message);
    if (link_) link_->push_to_staff(staff_id, message);
}

void WsHub::DeliverToStaff(std::uint64_t staff_id, const std::shared_ptr<const std::string>& text) {
    std::shared_lock lk(mu_);
    auto it = staff_addrs_.find(staff_id);
    if (it == staff_addrs_.end()) return;
    for (auto& key : it->second)
        if (auto t = teacher_clients_.find(key); t != teacher_clients_.end())
            t->second->Send(text, false);
}

void WsHub::DeliverToStudent(std::int64_t student_id,
                             const std::shared_ptr<const std::string>& text) {
    ClientPtr target;
    {
        std::shared_lock lk(mu_);
        auto it = student_clients_.find(student_id);
        if (it == student_clients_.end()) return;
        target = it->second;
    }
    target->Send(text, false);
}

void WsHub::RemoteSubscribe(const std::string& teacher_key, std::int64_t student_id) {
    std::unique_lock lk(mu_);
    // The student left meanwhile: the subscription waits in Redis for the
    // student's next connection, wherever it opens.
    auto s = student_clients_.find(student_id);
    if (s == student_clients_.end()) return;
    auto& list = stream_subscribers_[student_id];
    if (std::find(list.begin(), list.end(), teacher_key) == list.end()) {
        list.push_back(teacher_key);
        log::info("[WS] Teacher {} subscribed to student {} stream", teacher_key, student_id);
    }
    send_start(*s->second);
}

void WsHub::RemoteUnsubscribe(const std::string& teacher_key, std::int64_t student_id) {
    std::unique_lock lk(mu_);
    auto it = stream_subscribers_.find(student_id);
    if (it == stream_subscribers_.end() || !erase_value(it->second, teacher_key)) return;
    if (!it->second.empty()) return;
    stream_subscribers_.erase(it);
    log::info("[WS] Student {} has no more proctor subscribers. Stopping streams.", student_id);
    if (auto s = student_clients_.find(student_id); s != student_clients_.end())
        send_stop(*s->second);
}

void WsHub::RemoteSubscribers(std::int64_t student_id, const std::vector<std::string>& keys) {
    std::unique_lock lk(mu_);
    auto s = student_clients_.find(student_id);
    if (s == student_clients_.end()) return;
    auto it = stream_subscribers_.find(student_id);
    const bool had = it != stream_subscribers_.end();
    for (auto& key : keys) {
        // Teachers here are in the list already, or left since.
        if (is_local_key(key)) continue;
        if (it == stream_subscribers_.end()) it = stream_subscribers_.try_emplace(student_id).first;
        if (std::find(it->second.begin(), it->second.end(), key) == it->second.end())
            it->second.push_back(key);
    }
    // Register sent the start commands when teachers here were waiting.
    if (!had && it != stream_subscribers_.end()) {
        send_start(*s->second);
        log::info("[WS] Student {} has active subscribers. Sent start stream commands.",
                  student_id);
    }
}

void WsHub::RemoteFrame(std::int64_t student_id, const std::shared_ptr<const std::string>& frame) {
    std::vector<ClientPtr> targets;
    {
        std::shared_lock lk(mu_);
        auto it = stream_subscribers_.find(student_id);
        if (it == stream_subscribers_.end()) return;
        for (auto& key : it->second)
            if (auto t = teacher_clients_.find(key); t != teacher_clients_.end())
                targets.push_back(t->second);
    }
    for (auto& t : targets) t->Send(frame, true);
    frames_relayed_.fetch_add(targets.size(), std::memory_order_relaxed);
}

void WsHub::RemoteStudentLeft(std::int64_t student_id) {
    std::vector<ViewEvent> ended;
    {
        std::unique_lock lk(mu_);
        // Connected here again already: this instance decides now.
        if (student_clients_.contains(student_id)) return;
        auto subs = stream_subscribers_.find(student_id);
        if (subs == stream_subscribers_.end()) return;
        auto stopped = stream_stopped(student_id);
        for (auto& key : subs->second) {
            if (auto t = teacher_clients_.find(key); t != teacher_clients_.end())
                t->second->Send(stopped, false);
            note_view(ended, ViewEvent::Kind::closed, key, student_id, kViewStudentLeft);
        }
        stream_subscribers_.erase(subs);
    }
    report(std::move(ended));
}

void WsHub::StudentMovedAway(std::int64_t student_id) {
    std::unique_lock lk(mu_);
    if (student_clients_.erase(student_id) == 0) return;
    log::info("[WS] Student {} connected to another instance", student_id);
    // The other instances' teachers are that instance's to serve now.
    auto it = stream_subscribers_.find(student_id);
    if (it == stream_subscribers_.end()) return;
    std::erase_if(it->second, [this](const std::string& key) { return !is_local_key(key); });
    if (it->second.empty()) stream_subscribers_.erase(it);
}

std::vector<std::pair<std::int64_t, std::string>> WsHub::RemoteInstanceGone(
    std::string_view instance) {
    std::vector<std::pair<std::int64_t, std::string>> dropped;
    const std::string prefix = std::string(instance) + "/";
    std::unique_lock lk(mu_);
    for (auto it = stream_subscribers_.begin(); it != stream_subscribers_.end();) {
        auto& list = it->second;
        auto gone = std::stable_partition(list.begin(), list.end(), [&](const std::string& key) {
            return !key.starts_with(prefix);
        });
        if (gone == list.end()) {
            ++it;
            continue;
        }
        for (auto k = gone; k != list.end(); ++k) dropped.emplace_back(it->first, std::move(*k));
        list.erase(gone, list.end());
        if (!list.empty()) {
            ++it;
            continue;
        }
        log::info("[WS] Student {} has no more proctor subscribers. Stopping streams.", it->first);
        if (auto s = student_clients_.find(it->first); s != student_clients_.end())
            send_stop(*s->second);
        it = stream_subscribers_.erase(it);
    }
    return dropped;
}

WsHub::LocalView WsHub::local_view() const {
    LocalView v;
    std::shared_lock lk(mu_);
    for (auto& [id, c] : student_clients_) v.students.emplace_back(id, c->class_id);
    for (auto& [student, keys] : stream_subscribers_) {
        const bool here = student_clients_.contains(student);
        bool watched = false;
        for (auto& key : keys) {
            if (is_local_key(key)) {
                v.subscriptions.emplace_back(key, student);
                watched = true;
            } else {
                auto inst = key.substr(0, key.find('/'));
                if (std::find(v.remote_instances.begin(), v.remote_instances.end(), inst) ==
                    v.remote_instances.end())
                    v.remote_instances.push_back(std::move(inst));
            }
        }
        if (watched && !here) v.watched_elsewhere.push_back(student);
    }
    return v;
}

}  // namespace tavrin::realtime
