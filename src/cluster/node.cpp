#include "cluster/node.hpp"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tavrin::cluster {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "tavrin:";

std::string key(std::string_view kind, std::string_view id) {
    std::string k(kPrefix);
    k += kind;
    k += ':';
    k += id;
    return k;
}
std::string key(std::string_view kind, std::int64_t id) {
    return key(kind, std::to_string(id));
}
std::string heartbeat_key(std::string_view instance) {
    return key("hb", instance);
}
std::string channel(std::string_view instance) {
    return key("inst", instance);
}
const std::string& broadcast() {
    static const std::string c = std::string(kPrefix) + "all";
    return c;
}

// The scripts run whole inside Redis: a subscription made while the
// student's instance reads or drops the student's subscriptions lands
// either before (and is read or dropped) or after (and waits for the next
// connection), never in between. Values of student:<id> are
// "<instance> <class>"; teacher keys "<instance>/<host:port>".

// KEYS student, class, subs; ARGV self, presence, ttl, student, prefix,
// "replaced" message, "owner" message. Gives the live subscribers.
constexpr const char* kJoin = R"lua(
local old = redis.call('GET', KEYS[1])
redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
redis.call('SADD', KEYS[2], ARGV[4])
if old then
  local prev = string.match(old, '^(%S+)')
  if prev and prev ~= ARGV[1] then
    redis.call('PUBLISH', ARGV[5] .. 'inst:' .. prev, ARGV[6])
  end
end
local keep, told = {}, {}
for _, key in ipairs(redis.call('SMEMBERS', KEYS[3])) do
  local inst = string.match(key, '^(.-)/')
  if inst and (inst == ARGV[1] or redis.call('EXISTS', ARGV[5] .. 'hb:' .. inst) == 1) then
    table.insert(keep, key)
    if inst ~= ARGV[1] and not told[inst] then
      told[inst] = true
      redis.call('PUBLISH', ARGV[5] .. 'inst:' .. inst, ARGV[7])
    end
  else
    redis.call('SREM', KEYS[3], key)
  end
end
return keep
)lua";

// KEYS student, class, subs; ARGV self, student, prefix, "stopped" message.
// Only the instance holding the student's connection ends it: an older
// connection closing after the student moved changes nothing.
constexpr const char* kLeave = R"lua(
local v = redis.call('GET', KEYS[1])
if not v or string.match(v, '^(%S+)') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[2])
local told = {}
for _, key in ipairs(redis.call('SMEMBERS', KEYS[3])) do
  local inst = string.match(key, '^(.-)/')
  if inst and inst ~= ARGV[1] and not told[inst] then
    told[inst] = true
    redis.call('PUBLISH', ARGV[3] .. 'inst:' .. inst, ARGV[4])
  end
end
redis.call('DEL', KEYS[3])
return 1
)lua";

// KEYS subs, student; ARGV teacher key, self, prefix, message, SADD or
// SREM. Gives the student's instance, or nil while the student is offline.
constexpr const char* kSubscription = R"lua(
redis.call(ARGV[5], KEYS[1], ARGV[1])
local v = redis.call('GET', KEYS[2])
if not v then return false end
local owner = string.match(v, '^(%S+)')
if owner ~= ARGV[2] then redis.call('PUBLISH', ARGV[3] .. 'inst:' .. owner, ARGV[4]) end
return owner
)lua";

// KEYS student, class; ARGV self, presence, ttl, student. After Redis came
// back: the student is this instance's again unless another instance has
// taken it meanwhile (0).
constexpr const char* kAnnounce = R"lua(
local v = redis.call('GET', KEYS[1])
if v and string.match(v, '^(%S+)') ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
redis.call('SADD', KEYS[2], ARGV[4])
return 1
)lua";

// KEYS student; ARGV self, prefix, message.
constexpr const char* kToStudent = R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return 0 end
local owner = string.match(v, '^(%S+)')
if owner == ARGV[1] then return 0 end
return redis.call('PUBLISH', ARGV[2] .. 'inst:' .. owner, ARGV[3])
)lua";

// KEYS student; ARGV prefix. 1 when the student's instance is alive.
constexpr const char* kOnline = R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return 0 end
return redis.call('EXISTS', ARGV[1] .. 'hb:' .. string.match(v, '^(%S+)'))
)lua";

// KEYS class; ARGV prefix, class. Students of the class on live instances;
// those gone or since connected with another class leave the set.
constexpr const char* kClass = R"lua(
local out, alive = {}, {}
for _, sid in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local v = redis.call('GET', ARGV[1] .. 'student:' .. sid)
  local owner, cid
  if v then owner, cid = string.match(v, '^(%S+) (%S+)$') end
  if not owner or cid ~= ARGV[2] then
    redis.call('SREM', KEYS[1], sid)
  else
    if alive[owner] == nil then
      alive[owner] = redis.call('EXISTS', ARGV[1] .. 'hb:' .. owner) == 1
    end
    if alive[owner] then table.insert(out, sid) end
  end
end
return out
)lua";

// KEYS student, subs; ARGV the dead instance. Its student is gone, with
// the subscriptions to it, as when a student disconnects.
constexpr const char* kLost = R"lua(
local v = redis.call('GET', KEYS[1])
if not v or string.match(v, '^(%S+)') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1], KEYS[2])
return 1
)lua";

Command eval(const char* script, std::vector<std::string> keys, std::vector<std::string> args) {
    Command c;
    c.args.reserve(3 + keys.size() + args.size());
    c.args.push_back("EVAL");
    c.args.push_back(script);
    c.args.push_back(std::to_string(keys.size()));
    for (auto& k : keys) c.args.push_back(std::move(k));
    for (auto& a : args) c.args.push_back(std::move(a));
    return c;
}

std::string millis(std::chrono::milliseconds d) {
    return std::to_string(d.count());
}

}  // namespace

std::string make_instance_id(std::string_view holder) {
    std::string out(holder);
    std::replace(out.begin(), out.end(), '/', '-');
    return out;
}

Status announce_token_changed_once(const RedisEndpoint& endpoint, std::uint64_t staff_id,
                                   std::chrono::milliseconds timeout) {
    block_sigpipe_in_this_thread();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    std::unique_ptr<redisContext, void (*)(redisContext*)> c(
        redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, tv), redisFree);
    if (!c) return make_error("out of memory");
    if (c->err) return make_error(c->errstr);
    redisSetTimeout(c.get(), tv);
    auto text = encode(Kind::token_changed, "admin:" + std::to_string(::getpid()),
                       static_cast<std::int64_t>(staff_id));
    auto* r = static_cast<redisReply*>(redisCommand(c.get(), "PUBLISH %b %b", broadcast().data(),
                                                    broadcast().size(), text.data(), text.size()));
    if (!r) return make_error(c->errstr);
    bool failed = r->type == REDIS_REPLY_ERROR;
    std::string why = failed ? std::string(r->str, r->len) : "";
    freeReplyObject(r);
    if (failed) return make_error(why);
    return {};
}

Node::Node(Options opts, realtime::WsHub& hub)
    : opts_(std::move(opts)),
      hub_(hub),
      redis_(
          {opts_.endpoint, {channel(opts_.instance), broadcast()}},
          [this](std::string_view, std::string_view text) { on_message(text); },
          [this] { on_subscribed(); }) {}

Node::~Node() {
    stop();
}

void Node::start() {
    log::info("cluster: instance {} meets the others at redis {}", opts_.instance,
              describe(opts_.endpoint));
    redis_.start();
    beat(false);
    watcher_ = std::thread([this] { watch(); });
}

void Node::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    // The students who left as the sockets closed go out first; without the
    // heartbeat the others drop this instance's teachers at their next look.
    redis_.send({{"DEL", heartbeat_key(opts_.instance)}, nullptr});
    redis_.stop(std::chrono::seconds(2));
}

void Node::announce_policy_changed() {
    redis_.send({{"PUBLISH", broadcast(), message(Kind::policy_changed, 0)}, nullptr});
}

void Node::announce_token_changed(std::uint64_t staff_id) {
    redis_.send({{"PUBLISH", broadcast(),
                  message(Kind::token_changed, static_cast<std::int64_t>(staff_id))},
                 nullptr});
}

void Node::announce_today_changed(std::int64_t class_id,
                                  const std::vector<std::int64_t>& students) {
    std::string body;
    for (auto s : students) {
        if (!body.empty()) body += ',';
        body += std::to_string(s);
    }
    redis_.send(
        {{"PUBLISH", broadcast(), message(Kind::today_changed, class_id, {}, body)}, nullptr});
}

void Node::student_joined(std::int64_t student_id, std::int64_t class_id) {
    auto sid = std::to_string(student_id);
    redis_.send(eval(kJoin, {key("student", sid), key("class", class_id), key("subs", sid)},
                     {opts_.instance, opts_.instance + " " + std::to_string(class_id),
                      std::to_string(opts_.presence_ttl.count()), sid, std::string(kPrefix),
                      message(Kind::replaced, student_id), message(Kind::owner, student_id)}),
                [this, student_id](const Result<Reply>& r) {
                    if (!r) {
                        log::error("cluster: announcing student {} failed: {}", student_id,
                                   r.error().message);
                        return;
                    }
                    std::vector<std::string> keys;
                    for (auto& e : r->elements) keys.push_back(e.str);
                    if (!keys.empty()) hub_.RemoteSubscribers(student_id, keys);
                });
}

void Node::student_left(std::int64_t student_id, std::int64_t class_id) {
    auto sid = std::to_string(student_id);
    redis_.send(
        eval(kLeave, {key("student", sid), key("class", class_id), key("subs", sid)},
             {opts_.instance, sid, std::string(kPrefix), message(Kind::stopped, student_id)}));
}

void Node::subscribed(const std::string& teacher_key, std::int64_t student_id) {
    auto sid = std::to_string(student_id);
    redis_.send(eval(kSubscription, {key("subs", sid), key("student", sid)},
                     {teacher_key, opts_.instance, std::string(kPrefix),
                      message(Kind::subscribe, student_id, teacher_key), "SADD"}),
                [this, student_id](const Result<Reply>& r) {
                    if (r && r->type == Reply::Type::string) note_owner(student_id, r->str);
                    if (!r)
                        log::error("cluster: subscription to student {} failed: {}", student_id,
                                   r.error().message);
                });
}

void Node::unsubscribed(const std::string& teacher_key, std::int64_t student_id) {
    auto sid = std::to_string(student_id);
    redis_.send(eval(kSubscription, {key("subs", sid), key("student", sid)},
                     {teacher_key, opts_.instance, std::string(kPrefix),
                      message(Kind::unsubscribe, student_id, teacher_key), "SREM"}));
}

void Node::relay_frame(std::int64_t student_id, const std::vector<std::string>& instances,
                       const std::shared_ptr<const std::string>& frame) {
    // One message for every watching instance.
    auto text = std::make_shared<const std::string>(message(Kind::frame, student_id, {}, *frame));
    for (auto& inst : instances) redis_.send_frame({{"PUBLISH", channel(inst)}, text});
}

void Node::push_to_student(std::int64_t student_id,
                           const std::shared_ptr<const std::string>& envelope) {
    redis_.send(eval(kToStudent, {key("student", student_id)},
                     {opts_.instance, std::string(kPrefix),
                      message(Kind::to_student, student_id, {}, *envelope)}));
}

void Node::push_to_staff(std::uint64_t staff_id,
                         const std::shared_ptr<const std::string>& envelope) {
    redis_.send({{"PUBLISH", broadcast(),
                  message(Kind::to_staff, static_cast<std::int64_t>(staff_id), {}, *envelope)},
                 nullptr});
}

bool Node::student_online(std::int64_t student_id) {
    // The outage is logged once by the link; each question need not say it.
    if (!redis_.connected()) return false;
    auto r = redis_.query(eval(kOnline, {key("student", student_id)}, {std::string(kPrefix)}),
                          opts_.query_timeout);
    if (!r) {
        log::error("cluster: is student {} online: {}", student_id, r.error().message);
        return false;
    }
    return r->type == Reply::Type::integer && r->integer == 1;
}

std::vector<std::int64_t> Node::online_in_class(std::int64_t class_id) {
    std::vector<std::int64_t> out;
    if (!redis_.connected()) return out;
    auto r = redis_.query(
        eval(kClass, {key("class", class_id)}, {std::string(kPrefix), std::to_string(class_id)}),
        opts_.query_timeout);
    if (!r) {
        log::error("cluster: students online in class {}: {}", class_id, r.error().message);
        return out;
    }
    for (auto& e : r->elements)
        if (auto id = parse_int64(e.str)) out.push_back(*id);
    return out;
}

void Node::note_owner(std::int64_t student_id, std::string_view instance) {
    if (instance == opts_.instance) return;
    std::lock_guard lk(mu_);
    auto [it, added] = owners_.try_emplace(student_id, instance);
    if (!added && it->second != instance) it->second = std::string(instance);
}

void Node::on_message(std::string_view text) {
    auto m = decode(text);
    // The broadcast channel brings this instance's own messages back.
    if (!m || m->sender == opts_.instance) return;
    switch (m->kind) {
        case Kind::frame:
            note_owner(m->id, m->sender);
            hub_.RemoteFrame(m->id, std::make_shared<const std::string>(std::move(m->body)));
            return;
        case Kind::subscribe:
            return hub_.RemoteSubscribe(m->key, m->id);
        case Kind::unsubscribe:
            return hub_.RemoteUnsubscribe(m->key, m->id);
        case Kind::stopped: {
            {
                std::lock_guard lk(mu_);
                owners_.erase(m->id);
            }
            return hub_.RemoteStudentLeft(m->id);
        }
        case Kind::owner:
            return note_owner(m->id, m->sender);
        case Kind::replaced: {
            // Unless the student came back here since: then this instance's
            // newer connection is the one that counts.
            auto student_id = m->id;
            redis_.send({{"GET", key("student", student_id)}, nullptr},
                        [this, student_id](const Result<Reply>& r) {
                            if (!r || r->type != Reply::Type::string) return;
                            std::string_view v = r->str;
                            if (v.substr(0, v.find(' ')) != opts_.instance)
                                hub_.StudentMovedAway(student_id);
                        });
            return;
        }
        case Kind::to_student:
            return hub_.DeliverToStudent(m->id, std::make_shared<const std::string>(m->body));
        case Kind::to_staff:
            return hub_.DeliverToStaff(static_cast<std::uint64_t>(m->id),
                                       std::make_shared<const std::string>(m->body));
        case Kind::policy_changed:
            if (policy_changed_) policy_changed_();
            return;
        case Kind::token_changed:
            if (token_changed_) token_changed_(static_cast<std::uint64_t>(m->id));
            return;
        case Kind::today_changed: {
            if (!today_changed_) return;
            std::vector<std::int64_t> students;
            std::string_view rest = m->body;
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                if (auto id = parse_int64(rest.substr(0, comma))) students.push_back(*id);
                rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
            }
            today_changed_(m->id, students);
            return;
        }
    }
}

// Redis may have restarted empty: what this instance holds is announced
// again (the heartbeat, its students, its teachers' subscriptions).
void Node::on_subscribed() {
    {
        std::lock_guard lk(mu_);
        subscribed_since_ = Clock::now();
        subscribed_ = true;
    }
    beat(false);
    auto view = hub_.local_view();
    for (auto& [student, class_id] : view.students) {
        auto sid = std::to_string(student);
        redis_.send(eval(kAnnounce, {key("student", sid), key("class", class_id)},
                         {opts_.instance, opts_.instance + " " + std::to_string(class_id),
                          std::to_string(opts_.presence_ttl.count()), sid}),
                    [this, student](const Result<Reply>& r) {
                        // The notice of the move was lost with the connection.
                        if (r && r->type == Reply::Type::integer && r->integer == 0)
                            hub_.StudentMovedAway(student);
                    });
    }
    for (auto& [teacher, student] : view.subscriptions)
        redis_.send({{"SADD", key("subs", student), teacher}, nullptr});
    if (!view.students.empty() || !view.subscriptions.empty())
        log::info("cluster: announced {} students and {} subscriptions", view.students.size(),
                  view.subscriptions.size());
}

void Node::beat(bool refresh_presence) {
    redis_.send(
        {{"SET", heartbeat_key(opts_.instance), "1", "PX", millis(opts_.beat_expiry)}, nullptr});
    if (!refresh_presence) return;
    auto ttl = std::to_string(opts_.presence_ttl.count());
    for (auto& [student, class_id] : hub_.local_view().students)
        redis_.send({{"EXPIRE", key("student", student), ttl}, nullptr});
}

void Node::watch() {
    const auto refresh_every = std::max<long long>(1, opts_.presence_ttl / opts_.beat / 3);
    for (long long n = 1;; ++n) {
        {
            std::unique_lock lk(mu_);
            if (cv_.wait_for(lk, opts_.beat, [this] { return stopping_; })) return;
        }
        beat(n % refresh_every == 0);
        check_instances();
    }
}

void Node::check_instances() {
    auto view = hub_.local_view();
    std::vector<std::string> instances = view.remote_instances;
    {
        std::lock_guard lk(mu_);
        if (!subscribed_ || !redis_.connected() ||
            Clock::now() - subscribed_since_ < opts_.beat_expiry)
            return;
        // Only students still watched from here and connected elsewhere.
        std::unordered_set<std::int64_t> watched(view.watched_elsewhere.begin(),
                                                 view.watched_elsewhere.end());
        std::erase_if(owners_, [&](const auto& o) { return !watched.contains(o.first); });
        for (auto& [student, inst] : owners_)
            if (std::find(instances.begin(), instances.end(), inst) == instances.end())
                instances.push_back(inst);
    }
    if (instances.empty()) return;
    Command mget{{"MGET"}, nullptr};
    for (auto& inst : instances) mget.args.push_back(heartbeat_key(inst));
    auto r = redis_.query(std::move(mget), opts_.query_timeout);
    if (!r || r->elements.size() != instances.size()) return;
    for (std::size_t i = 0; i < instances.size(); ++i)
        if (r->elements[i].type == Reply::Type::nil) instance_gone(instances[i]);
}

// As if every socket of that instance had closed at once.
void Node::instance_gone(const std::string& instance) {
    log::info("cluster: instance {} stopped beating; its sockets count as closed", instance);
    for (auto& [student, teacher] : hub_.RemoteInstanceGone(instance))
        redis_.send({{"SREM", key("subs", student), teacher}, nullptr});
    std::vector<std::int64_t> students;
    {
        std::lock_guard lk(mu_);
        for (auto it = owners_.begin(); it != owners_.end();) {
            if (it->second != instance) {
                ++it;
                continue;
            }
            students.push_back(it->first);
            it = owners_.erase(it);
        }
    }
    for (auto student : students) {
        hub_.RemoteStudentLeft(student);
        redis_.send(eval(kLost, {key("student", student), key("subs", student)}, {instance}));
    }
}

}  // namespace tavrin::cluster
