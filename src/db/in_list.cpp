/*
 * Prepares one SQL text per power-of-two key count, then serves a batch read by picking the
 * smallest text that fits, padding the keys to its slots and grouping the rows by key.
 */
#include "db/in_list.hpp"

#include <algorithm>
#include <stdexcept>

namespace tavrin::db {

InListStatements::InListStatements(std::size_t max_keys,
                                   const std::function<std::string(std::size_t)>& make) {
    for (std::size_t n = 1;; n *= 2) {
        sql_.push_back(make(n));
        // The test follows the push, so a max_keys of 100 ends with the text for 128 keys.
        if (n >= max_keys) break;
    }
}

InListStatements::Pick InListStatements::pick(std::size_t keys) const {
    // Refusing zero here also keeps keys.size() - 1 in append_padded from wrapping around.
    if (keys == 0 || keys > max_keys()) throw std::length_error("key list out of range");
    // Five keys stop at size 3, giving sql_[3] and 8 slots.
    std::size_t size = 0;
    while ((std::size_t{1} << size) < keys) ++size;
    return {sql_[size], std::size_t{1} << size};
}

Result<InListStatements::Grouped> InListStatements::read_grouped(
    Database& db, const std::vector<std::int64_t>& keys) const {
    auto [sql, slots] = pick(keys.size());
    Params params;
    append_padded(params, keys, slots);
    auto rows = db.query(sql, params);
    if (!rows) return rows.error();
    Grouped out;
    for (auto& r : rows->rows) {
        const std::int64_t key = as_int(r[0]);
        // The key must be read before this, since erasing shifts the other columns down.
        r.erase(r.begin());
        out[key].push_back(std::move(r));
    }
    return out;
}

void append_padded(Params& params, const std::vector<std::int64_t>& keys, std::size_t slots) {
    for (std::size_t i = 0; i < slots; ++i) params.push_back(keys[std::min(i, keys.size() - 1)]);
}

std::string repeated(std::string_view item, std::size_t n) {
    std::string out;
    out.reserve(n * (item.size() + 2));
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace tavrin::db
