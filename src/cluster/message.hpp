// What the instances tell each other over Redis pub/sub. One text per
// message: a head line of words, then the body as it is (a relayed frame or
// a pushed envelope, already built by the sender, so the receiver queues it
// without parsing it):
//
//   <kind> <sender> <id> [<teacher key>]\n<body>
//
// Instance ids and teacher keys hold no blanks or line feeds (host:pid-x and
// host:port), so the head splits on blanks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::cluster {

enum class Kind {
    frame,           // id: the student; body: the frame for the watching teachers
    subscribe,       // id: the student; key: the teacher
    unsubscribe,     // id: the student; key: the teacher
    stopped,         // id: the student, who disconnected from the sender
    owner,           // id: a student watched here now connected to the sender
    replaced,        // id: a student connected to the sender since connecting here
    to_student,      // id: the student; body: the envelope to queue
    to_staff,        // id: the staff account; body: the envelope to queue
    policy_changed,  // the agents' policy cache is out of date
    token_changed,   // id: the staff account whose cached token policy is out of date
    today_changed,   // id: the class whose attendance was written, or 0 and body: the
                     // students whose presence was, comma-separated
};

struct Message {
    Kind kind = Kind::frame;
    std::string sender;
    std::int64_t id = 0;
    std::string key;
    std::string body;
};

std::string encode(Kind kind, std::string_view sender, std::int64_t id, std::string_view key = {},
                   std::string_view body = {});
inline std::string encode(const Message& m) {
    return encode(m.kind, m.sender, m.id, m.key, m.body);
}
// Nothing for a text that is not a message of a known kind; a newer
// instance's extra kinds are thereby ignored.
std::optional<Message> decode(std::string_view text);

// The instance a teacher key belongs to: "<instance>/<host:port>".
std::string_view instance_of_key(std::string_view key);

}  // namespace tavrin::cluster
