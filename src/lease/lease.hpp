// Leases in the database: what must run on one instance at a time (the
// ticker, a sync run, a room's publish) is held through a row of `leases`,
// taken by one statement that no two instances can both win. Works the
// same on a Galera cluster (no GET_LOCK, no locking reads): expiry is
// judged by the database's clock alone, so the instances' clocks may differ.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "db/database.hpp"

namespace tavrin::lease {

// Takes `name` for `holder` until `ttl` from now, or extends it when
// `holder` has it already. False while another holder's lease runs. Under
// Galera a writer that loses the race between nodes gets an error, which
// callers treat as "not held".
Result<bool> try_acquire(db::Database& db, std::string_view name, std::string_view holder,
                         std::chrono::milliseconds ttl);
// The same on a connection the caller holds (not inside a transaction: the
// lease must be visible to others once this returns).
Result<bool> try_acquire(db::Connection& c, std::string_view name, std::string_view holder,
                         std::chrono::milliseconds ttl);
// Extending is taking again: false means the lease expired and another
// holder has it now.
inline Result<bool> renew(db::Database& db, std::string_view name, std::string_view holder,
                          std::chrono::milliseconds ttl) {
    return try_acquire(db, name, holder, ttl);
}
// Ends the lease if `holder` has it (true) and leaves anyone else's alone.
Result<bool> release(db::Database& db, std::string_view name, std::string_view holder);

// "host:pid/suffix" within the holder column's 64 characters: the host is
// cut, never the process id or the suffix.
std::string compose_holder(std::string_view host, long pid, std::string_view suffix);
// This process as a holder: host and process id, which tell an operator
// where it runs, and a random suffix, because a restarted container often
// gets the same host name and process id (1) as the run before it, and
// must not take that run's leases for its own.
const std::string& process_holder();
// A holder of its own for one claim of this process (process_holder() and
// a sequence number): two claims of one process contend like two
// instances, and one ending never ends the other's lease.
std::string claim_holder();

// A lease held while the object lives: a thread extends it every third of
// its time to live, and the destructor gives it up. Work that can outlast
// the time to live thus keeps it, while the lease of an instance that died
// ends within one time to live.
class Held {
  public:
    // Null when another holder has it.
    static Result<std::unique_ptr<Held>> take(db::Database& db, std::string name,
                                              std::string holder, std::chrono::milliseconds ttl);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // Stops extending and gives the lease up; once only.
    void release();
    // Stops extending and leaves the lease to run out its time to live:
    // for work that takes it again at its next turn (the ticker), so that
    // the instance holding it keeps it between runs.
    void keep_until_expiry();
    // An extension found another holder: the lease expired meanwhile (the
    // database was out of reach for longer than the time to live).
    bool lost() const { return lost_; }
    const std::string& name() const { return name_; }

  private:
    Held(db::Database& db, std::string name, std::string holder, std::chrono::milliseconds ttl);
    void keep(std::stop_token stop);

    db::Database& db_;
    const std::string name_, holder_;
    const std::chrono::milliseconds ttl_;
    std::atomic<bool> lost_{false};
    std::atomic<bool> released_{false};
    bool keep_after_ = false;  // set before released_
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::jthread keeper_;  // last: starts once everything above exists
};

}  // namespace tavrin::lease
