#include "cluster/message.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace tavrin::cluster {

namespace {

constexpr std::array<std::pair<Kind, std::string_view>, 11> kNames{{
    {Kind::frame, "frame"},
    {Kind::subscribe, "sub"},
    {Kind::unsubscribe, "unsub"},
    {Kind::stopped, "stopped"},
    {Kind::owner, "owner"},
    {Kind::replaced, "replaced"},
    {Kind::to_student, "student"},
    {Kind::to_staff, "staff"},
    {Kind::policy_changed, "policy"},
    {Kind::token_changed, "token"},
    {Kind::today_changed, "today"},
}};

std::string_view name_of(Kind k) {
    for (auto& [kind, name] : kNames)
        if (kind == k) return name;
    return "?";
}

std::optional<Kind> kind_named(std::string_view n) {
    for (auto& [kind, name] : kNames)
        if (name == n) return kind;
    return std::nullopt;
}

bool has_key(Kind k) {
    return k == Kind::subscribe || k == Kind::unsubscribe;
}

// The next blank-separated word of `line`, consumed.
std::string_view word(std::string_view& line) {
    auto end = line.find(' ');
    std::string_view w = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    return w;
}

}  // namespace

std::string encode(Kind kind, std::string_view sender, std::int64_t id, std::string_view key,
                   std::string_view body) {
    std::string out;
    out.reserve(32 + sender.size() + key.size() + body.size());
    out += name_of(kind);
    out += ' ';
    out += sender;
    out += ' ';
    out += std::to_string(id);
    if (has_key(kind)) {
        out += ' ';
        out += key;
    }
    out += '\n';
    out += body;
    return out;
}

std::optional<Message> decode(std::string_view text) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view head = text.substr(0, nl);
    auto kind = kind_named(word(head));
    if (!kind) return std::nullopt;
    Message m;
    m.kind = *kind;
    m.sender = std::string(word(head));
    auto id = parse_int64(word(head));
    if (m.sender.empty() || !id) return std::nullopt;
    m.id = *id;
    if (has_key(m.kind)) {
        m.key = std::string(word(head));
        if (m.key.empty()) return std::nullopt;
    }
    if (!head.empty()) return std::nullopt;
    m.body = std::string(text.substr(nl + 1));
    return m;
}

std::string_view instance_of_key(std::string_view key) {
    auto slash = key.find('/');
    return slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash);
}

}  // namespace tavrin::cluster
