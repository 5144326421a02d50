// The socket protocol as plain values: connection parameters, the envelope
// of every message ({"event", "data"} plus a line feed) and the frames a
// client may send. Nothing here touches a socket.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tavrin::realtime {

inline constexpr std::string_view kRoleStudent = "student";
inline constexpr std::string_view kRoleTeacher = "teacher";

// Who a new connection says it is.
struct ConnectParams {
    std::string role{kRoleStudent};
    std::int64_t student_id = 0;
    std::int64_t class_id = 0;
    std::uint64_t staff_id = 0;
    // The staff token: the `token` query parameter, or else the bearer
    // token of the Authorization header.
    std::string token;
};
ConnectParams read_connect_params(const http::Request& req);

// Decimal readers of the query: a leading sign is allowed for the signed
// one; anything unparsable gives 0.
std::int64_t parse_signed(std::string_view text);
std::uint64_t parse_unsigned(std::string_view text);

// One outgoing message: the envelope's JSON followed by a line feed.
std::string envelope(std::string_view event, const boost::json::value& data);

enum class ClientEvent { subscribe, unsubscribe, screenshot_frame, webcam_frame };

struct ClientFrame {
    ClientEvent event;
    boost::json::value data;
};
// Nothing for a message that is not an envelope with one of the known events.
std::optional<ClientFrame> decode_client_frame(std::string_view text);

// The student of a subscription frame: a JSON number (its integer part) or
// a decimal text, above 0; nothing otherwise.
std::optional<std::int64_t> subscription_student(const boost::json::value& data);

// The `imageBuffer` of a stream frame, null when absent.
const boost::json::value& frame_image(const boost::json::value& data);

// A stream frame in the shape agents send it:
//   {"event":"screenshot_stream_frame","data":{"imageBuffer":"…"}}
// (or webcam_stream_frame), whitespace allowed between tokens, nothing else
// in it, and an image of printable ASCII needing no escape (base64). It is
// recognised by one scan, without building the frame as a JSON value: a
// screenshot is tens of KiB, several a second per watched student.
// `image_json` is the image's JSON text, quotes included, within `text`.
// Any other message is nothing here and is decoded in full.
struct PlainStreamFrame {
    ClientEvent event;
    std::string_view image_json;
};
std::optional<PlainStreamFrame> scan_plain_stream_frame(std::string_view text);

// The relayed frame for teachers, built once per incoming frame around the
// image's JSON text.
std::string teacher_frame(ClientEvent incoming, std::int64_t student_id,
                          std::string_view image_json);

}  // namespace tavrin::realtime
