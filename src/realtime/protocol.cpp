#include "realtime/protocol.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>

#include "core/text.hpp"

namespace tavrin::realtime {

namespace json = boost::json;

std::int64_t parse_signed(std::string_view text) {
    return parse_int64(text).value_or(0);
}

std::uint64_t parse_unsigned(std::string_view text) {
    return parse_decimal<std::uint64_t>(text, Plus::allowed).value_or(0);
}

ConnectParams read_connect_params(const http::Request& req) {
    ConnectParams p;
    if (req.has_query("role")) p.role = std::string(req.query_value("role"));
    if (req.has_query("studentId")) p.student_id = parse_signed(req.query_value("studentId"));
    if (req.has_query("classId")) p.class_id = parse_signed(req.query_value("classId"));
    if (req.has_query("staffId")) p.staff_id = parse_unsigned(req.query_value("staffId"));
    p.token = std::string(req.query_value("token"));
    if (p.token.empty()) {
        constexpr std::string_view kPrefix = "Bearer ";
        std::string_view header = req.header("Authorization");
        if (header.starts_with(kPrefix))
            p.token = std::string(trim_ascii_space(header.substr(kPrefix.size())));
    }
    return p;
}

std::string envelope(std::string_view event, const json::value& data) {
    std::string out = json::serialize(json::object{{"event", event}, {"data", data}});
    out += '\n';
    return out;
}

std::optional<ClientFrame> decode_client_frame(std::string_view text) {
    json::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    auto& o = v.get_object();
    auto* ev = o.if_contains("event");
    if (!ev || !ev->is_string()) return std::nullopt;
    std::string_view name = ev->get_string();
    ClientEvent kind;
    if (name == "teacher:subscribe") {
        kind = ClientEvent::subscribe;
    } else if (name == "teacher:unsubscribe") {
        kind = ClientEvent::unsubscribe;
    } else if (name == "screenshot_stream_frame") {
        kind = ClientEvent::screenshot_frame;
    } else if (name == "webcam_stream_frame") {
        kind = ClientEvent::webcam_frame;
    } else {
        return std::nullopt;
    }
    json::value data;
    if (auto* d = o.if_contains("data")) {
        if (!d->is_object() && !d->is_null()) return std::nullopt;
        data = std::move(*d);
    }
    return ClientFrame{kind, std::move(data)};
}

std::optional<std::int64_t> subscription_student(const json::value& data) {
    if (!data.is_object()) return std::nullopt;
    auto* v = data.get_object().if_contains("studentId");
    if (!v) return std::nullopt;
    std::int64_t id = 0;
    if (v->is_int64()) {
        id = v->get_int64();
    } else if (v->is_uint64()) {
        auto u = v->get_uint64();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        id = static_cast<std::int64_t>(u);
    } else if (v->is_double()) {
        double d = std::trunc(v->get_double());
        // 2^63 is the first double past the signed range.
        if (!(d >= 1.0 && d < 9223372036854775808.0)) return std::nullopt;
        id = static_cast<std::int64_t>(d);
    } else if (v->is_string()) {
        id = parse_signed(v->get_string());
    } else {
        return std::nullopt;
    }
    if (id <= 0) return std::nullopt;
    return id;
}

const json::value& frame_image(const json::value& data) {
    static const json::value null_value;
    if (!data.is_object()) return null_value;
    auto* v = data.get_object().if_contains("imageBuffer");
    return v ? *v : null_value;
}

namespace {

// The length of the leading run of bytes a JSON string holds as they are:
// printable ASCII but the quote and the backslash. Checked a block at a time
// without an early exit, which the compiler turns into vector code.
std::size_t plain_run(std::string_view s) {
    auto bad = [](unsigned char c) {
        return static_cast<unsigned char>((c < 0x20) | (c > 0x7e) | (c == '"') | (c == '\\'));
    };
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    for (; i + kBlock <= s.size(); i += kBlock) {
        unsigned char any = 0;
        for (std::size_t k = 0; k < kBlock; ++k) any |= bad(static_cast<unsigned char>(s[i + k]));
        if (any) break;
    }
    while (i < s.size() && !bad(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// A cursor over the fixed shape of a stream frame.
struct Scan {
    std::string_view rest;

    void skip_space() {
        while (!rest.empty() &&
               (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\r'))
            rest.remove_prefix(1);
    }
    // The token after any whitespace.
    bool take(std::string_view token) {
        skip_space();
        if (!rest.starts_with(token)) return false;
        rest.remove_prefix(token.size());
        return true;
    }
};

}  // namespace

std::optional<PlainStreamFrame> scan_plain_stream_frame(std::string_view text) {
    Scan in{text};
    if (!in.take("{") || !in.take(R"("event")") || !in.take(":")) return std::nullopt;
    ClientEvent event;
    if (in.take(R"("screenshot_stream_frame")"))
        event = ClientEvent::screenshot_frame;
    else if (in.take(R"("webcam_stream_frame")"))
        event = ClientEvent::webcam_frame;
    else
        return std::nullopt;
    if (!in.take(",") || !in.take(R"("data")") || !in.take(":") || !in.take("{") ||
        !in.take(R"("imageBuffer")") || !in.take(":") || !in.take("\""))
        return std::nullopt;
    const char* image_from = in.rest.data() - 1;
    std::size_t run = plain_run(in.rest);
    in.rest.remove_prefix(run);
    if (!in.rest.starts_with('"')) return std::nullopt;
    in.rest.remove_prefix(1);
    std::string_view image(image_from, run + 2);
    if (!in.take("}") || !in.take("}")) return std::nullopt;
    in.skip_space();
    if (!in.rest.empty()) return std::nullopt;
    return PlainStreamFrame{event, image};
}

std::string teacher_frame(ClientEvent incoming, std::int64_t student_id,
                          std::string_view image_json) {
    std::string_view event = incoming == ClientEvent::webcam_frame
                                 ? "teacher:webcam-stream-frame"
                                 : "teacher:screenshot-stream-frame";
    // Written by hand around the image's text: a frame is tens or hundreds
    // of KiB and is built once for all its teachers.
    std::string out;
    out.reserve(image_json.size() + 96);
    out += R"({"event":")";
    out += event;
    out += R"(","data":{"studentId":)";
    out += std::to_string(student_id);
    out += R"(,"imageBuffer":)";
    out += image_json;
    out += "}}\n";
    return out;
}

}  // namespace tavrin::realtime
