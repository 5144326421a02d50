/*
 * Cleans avatar addresses and picks one from a JSON object. The picker tries its keys in a fixed
 * order and passes each text value through the normaliser, so a blank value counts as absent and
 * the next key gets its turn.
 */
#include "portal/avatar.hpp"

#include "core/text.hpp"

namespace tavrin::portal {

std::string NormalizeAvatarURL(std::string_view text) {
    auto t = trim_ascii_space(text);
    if (t.empty()) return {};
    if (t.size() >= 2 && t.starts_with("//")) return "https:" + std::string(t);
    return std::string(t);
}

std::string PickAvatarFromMap(const boost::json::object* object) {
    if (!object) return {};
    for (std::string_view key : {"avatar", "avatarUrl", "avatar_url", "profileImage"}) {
        auto* v = object->if_contains(key);
        if (!v || !v->is_string()) continue;
        auto url = NormalizeAvatarURL(std::string_view(v->get_string()));
        if (!url.empty()) return url;
    }
    return {};
}

}  // namespace tavrin::portal
