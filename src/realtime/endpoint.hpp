// The /ws endpoint: takes over upgraded connections from the HTTP transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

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
    // Whether the account behind a valid staff token exists and is active.
    std::function<bool(std::uint64_t staff_id)> staff_may_connect;
    TaskPool* pool = nullptr;
};

struct SocketOptions {
    // A peer silent for half of this gets a ping; silent for all of it, the
    // connection is closed.
    std::chrono::milliseconds idle_timeout{60'000};
    std::size_t max_message = 16 * 1024 * 1024;
    // Stream frames queued for one connection beyond either bound are
    // dropped, oldest first; the newest always stays.
    std::size_t stream_queue_frames = 64;
    std::size_t stream_queue_bytes = 4 * 1024 * 1024;
};

std::shared_ptr<http::UpgradeHandler> make_socket_endpoint(WsHub& hub, Lookups lookups,
                                                           SocketOptions options = {});

}  // namespace tavrin::realtime
