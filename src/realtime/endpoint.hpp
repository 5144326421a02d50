// The /ws endpoint: takes over upgraded connections from the HTTP transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/task_pool.hpp"
#include "realtime/ws_hub.hpp"

namespace tavrin::http {
class UpgradeHandler;
}

namespace tavrin::realtime {

// Lookups a new connection needs before it is registered. They may block
// (database), so they run on `pool`, never on an I/O thread.
struct Lookups {
    // The student's current class, 0 when none.
    std::function<std::int64_t(std::int64_t student_id)> class_of_student;
    // Whether a valid staff token may still be used: its account exists and
    // is active, and its password was not changed after `iat`. With `fresh`
    // the account is read now; otherwise a few seconds' old answer will do.
    std::function<bool(std::uint64_t staff_id, std::optional<std::int64_t> iat, bool fresh)>
        staff_may_connect;
    TaskPool* pool = nullptr;
};

struct SocketOptions {
    // A peer silent for half of this (up to an eighth more, spread over the
    // connections) gets a ping; silent for all of it, the connection is
    // closed.
    std::chrono::milliseconds idle_timeout{60'000};
    std::size_t max_message = 16 * 1024 * 1024;
    // Stream frames queued for one connection beyond either bound are
    // dropped, oldest first; the newest always stays.
    std::size_t stream_queue_frames = 64;
    std::size_t stream_queue_bytes = 4 * 1024 * 1024;
    // A teacher's account is looked at again this often (and before each
    // command): a locked account or a revoked token closes the socket.
    std::chrono::milliseconds teacher_recheck{2'000};
};

std::shared_ptr<http::UpgradeHandler> make_socket_endpoint(WsHub& hub, Lookups lookups,
                                                           SocketOptions options = {});

}  // namespace tavrin::realtime
