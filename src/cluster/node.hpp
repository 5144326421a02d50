// This instance as one of several behind a load balancer, meeting the others
// in Redis. It carries the hub's cross-instance traffic and the caches'
// invalidations; with no REDIS_URL there is no Node and nothing here runs.
//
// In Redis, under the prefix "tavrin:":
//   hb:<instance>        heartbeat, set every 2 s to expire after 6 s
//   student:<id>         "<instance> <class>" of the student's connection,
//                        expiring after 60 s unless refreshed (every 20 s)
//   class:<id>           students who connected with that class (pruned
//                        when read)
//   subs:<student>       teacher keys "<instance>/<host:port>" subscribed to
//                        the student, waiting for it or watching it
//   inst:<instance>      channel of what is for that instance alone
//   all                  channel every instance hears
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "cluster/message.hpp"
#include "cluster/redis.hpp"
#include "realtime/hub_link.hpp"
#include "realtime/ws_hub.hpp"

namespace tavrin::cluster {

// This process's name among the instances: its lease holder's name
// (host:pid/random suffix, so a restarted process that got the same pid is
// still a new instance), with the "/" that teacher keys use as their
// separator turned into "-".
std::string make_instance_id(std::string_view holder);

// For a short-lived process (the administration command): tells every
// running instance that a staff account changed, over a connection of its
// own that lives for this one message.
Status announce_token_changed_once(const RedisEndpoint& endpoint, std::uint64_t staff_id,
                                   std::chrono::milliseconds timeout);

class Node final : public realtime::HubLink {
  public:
    struct Options {
        RedisEndpoint endpoint;
        std::string instance;
        std::chrono::milliseconds beat{2'000};
        std::chrono::milliseconds beat_expiry{6'000};
        std::chrono::seconds presence_ttl{60};
        std::chrono::milliseconds query_timeout{1'000};
    };

    Node(Options opts, realtime::WsHub& hub);
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // What another instance's change means here; set before start().
    void on_policy_changed(std::function<void()> f) { policy_changed_ = std::move(f); }
    void on_token_changed(std::function<void(std::uint64_t)> f) { token_changed_ = std::move(f); }
    // A class (non-zero) or the students whose records of today changed.
    using TodayChanged = std::function<void(std::int64_t, const std::vector<std::int64_t>&)>;
    void on_today_changed(TodayChanged f) { today_changed_ = std::move(f); }

    void start();
    // Sends what is queued (briefly), and takes the heartbeat away.
    void stop();

    // Tell every other instance; the sender has already acted on its own.
    void announce_policy_changed();
    void announce_token_changed(std::uint64_t staff_id);
    void announce_today_changed(std::int64_t class_id, const std::vector<std::int64_t>& students);

    std::uint64_t frames_dropped() const override { return redis_.frames_dropped(); }

    const std::string& instance() const override { return opts_.instance; }
    void student_joined(std::int64_t student_id, std::int64_t class_id) override;
    void student_left(std::int64_t student_id, std::int64_t class_id) override;
    void subscribed(const std::string& teacher_key, std::int64_t student_id) override;
    void unsubscribed(const std::string& teacher_key, std::int64_t student_id) override;
    void relay_frame(std::int64_t student_id, const std::vector<std::string>& instances,
                     const std::shared_ptr<const std::string>& frame) override;
    void push_to_student(std::int64_t student_id,
                         const std::shared_ptr<const std::string>& envelope) override;
    void push_to_staff(std::uint64_t staff_id,
                       const std::shared_ptr<const std::string>& envelope) override;
    bool student_online(std::int64_t student_id) override;
    std::vector<std::int64_t> online_in_class(std::int64_t class_id) override;

  private:
    void on_message(std::string_view text);
    void on_subscribed();
    void watch();
    void beat(bool refresh_presence);
    void check_instances();
    void instance_gone(const std::string& instance);
    void note_owner(std::int64_t student_id, std::string_view instance);
    std::string message(Kind kind, std::int64_t id, std::string_view key = {},
                        std::string_view body = {}) const {
        return encode(kind, opts_.instance, id, key, body);
    }

    const Options opts_;
    realtime::WsHub& hub_;
    RedisLink redis_;
    std::function<void()> policy_changed_;
    std::function<void(std::uint64_t)> token_changed_;
    TodayChanged today_changed_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    // The instance of each student watched from here but connected
    // elsewhere, so that its death reads as the student's leaving.
    std::unordered_map<std::int64_t, std::string> owners_;
    // Since when the subscriber connection is up: an instance's heartbeat
    // is judged only once every instance had the time to beat again after
    // Redis came back.
    std::chrono::steady_clock::time_point subscribed_since_{};
    bool subscribed_ = false;
    std::thread watcher_;
};

}  // namespace tavrin::cluster
