/*
 * Decodes JSON request bodies under a memory limit and reads typed fields from the result. parse
 * picks parse_text or parse_file; both let Boost.JSON allocate through a BoundedResource, so
 * parser and value together stay under a cap and draw on the body budget. Malformed or oversized
 * input gives no value, while a budget that stays full throws BodyMemoryBusy. The decoded value
 * shares ownership of the resource, so its bytes return to the budget when the JsonBody goes. The
 * getters follow one rule: an absent or null key leaves the target alone and succeeds, another
 * type fails.
 */
#include "http/json_body.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/stream_parser.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "core/memory_budget.hpp"

namespace tavrin::http {

namespace bj = boost::json;

// Parameters are cut off first: "application/problem+json ; charset=utf-8" passes, an empty header
// fails.
bool is_json_content_type(std::string_view ct) {
    auto semi = ct.find(';');
    if (semi != std::string_view::npos) ct = ct.substr(0, semi);
    while (!ct.empty() && std::isspace(static_cast<unsigned char>(ct.back()))) ct.remove_suffix(1);
    if (ct.size() < 4) return false;
    auto tail = ct.substr(ct.size() - 4);
    for (size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != "json"[i]) return false;
    return true;
}

std::optional<JsonBody> JsonBody::parse(const Request& req) {
    if (!is_json_content_type(req.header("Content-Type"))) return std::nullopt;
    // A spooled body leaves req.body empty, so the file has to be looked at first.
    if (req.body_file) return parse_file(*req.body_file, req.body_size, req.body_budget);
    return parse_text(req.body, req.body_budget);
}

namespace {

// Counts what is live and refuses to go past a cap, so a hostile body such
// as "[0,0,0,...]" (16 bytes of value per 2 bytes of text) cannot multiply
// into gigabytes.
//
// With a budget, every byte is also drawn from it: decoding waits for other
// requests to give memory back, up to a deadline, rather than going past
// what the process sets aside for bodies.
class BoundedResource final : public bj::memory_resource {
  public:
    // The cap is lowered to the budget's capacity, since more than that could never be granted.
    // The deadline is fixed once, so all allocations of one decode share a single wait instead of
    // starting a new one each.
    BoundedResource(std::size_t cap, MemoryBudget* budget)
        : cap_(budget ? std::min(cap, budget->capacity()) : cap),
          budget_(budget),
          deadline_(std::chrono::steady_clock::now() + JsonBody::kBudgetWait) {}
    ~BoundedResource() override {
        // Whatever the value still held is given back with it.
        if (budget_ && used_ > 0) budget_->give_back(used_);
    }

  private:
    void* do_allocate(std::size_t n, std::size_t) override {
        // used_ never passes cap_, so the subtraction cannot wrap. bad_alloc here means the body
        // needs too much and is refused; BodyMemoryBusy means the wait ran out, and the parse
        // functions let it through.
        if (n > cap_ - used_) throw std::bad_alloc();
        if (budget_ && !budget_->take_until(n, deadline_)) throw BodyMemoryBusy{};
        // The library asks for no more than the default alignment, and does
        // not always pass the same alignment back when freeing.
        void* p = nullptr;
        try {
            p = ::operator new(n);
        } catch (...) {
            // These bytes were already taken from the budget and have to go back before the error
            // leaves.
            if (budget_) budget_->give_back(n);
            throw;
        }
        used_ += n;
        return p;
    }
    void do_deallocate(void* p, std::size_t n, std::size_t) override {
        ::operator delete(p);
        used_ -= n;
        if (budget_) budget_->give_back(n);
    }
    bool do_is_equal(const memory_resource& other) const noexcept override {
        // Memory must be freed by the instance that gave it out, as the count is its own.
        return this == &other;
    }

    std::size_t cap_;
    std::size_t used_ = 0;
    MemoryBudget* budget_;
    std::chrono::steady_clock::time_point deadline_;
};

// Closes a descriptor on every path.
struct FileHandle {
    int fd;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::size_t JsonBody::memory_bound(std::size_t text_size) {
    // For 1 MiB of text the bound is 4 MiB; a list of zeros of that length would need 8 MiB and is
    // refused.
    return 3 * text_size + (1u << 20);
}

std::optional<JsonBody> JsonBody::parse_text(std::string_view text, MemoryBudget* budget) {
    try {
        // The parser's working stack and the result share the bound. The
        // text itself is already counted against the budget (the transport
        // leased it), so decoding gets what is left.
        std::size_t cap = memory_bound(text.size());
        // The inner min keeps the difference from wrapping when the text is larger than the
        // capacity. With a capacity of 5 MiB and 3 MiB of text, the bound of 10 MiB falls to 2
        // MiB.
        if (budget)
            cap = std::min(cap, budget->capacity() - std::min(budget->capacity(), text.size()));
        bj::storage_ptr sp = bj::make_shared_resource<BoundedResource>(cap, budget);
        bj::parser p(sp);
        // The constructor argument serves the parser's working memory, while reset sets where the
        // value is built. The cap covers both only when both get sp.
        p.reset(sp);
        bj::error_code ec;
        p.write(text, ec);
        if (ec) return std::nullopt;
        bj::value v = p.release();
        if (!v.is_object()) return std::nullopt;
        return JsonBody(std::move(v.as_object()));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<JsonBody> JsonBody::parse_file(const std::filesystem::path& file, std::uint64_t size,
                                             MemoryBudget* budget) {
    // A file that cannot be opened gives the same empty result as malformed JSON.
    FileHandle f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::nullopt;
    try {
        // Read and decoded a piece at a time: only the decoded value and
        // one piece of text are ever in memory.
        bj::storage_ptr sp = bj::make_shared_resource<BoundedResource>(
            memory_bound(static_cast<std::size_t>(size)), budget);
        bj::stream_parser p(sp);
        p.reset(sp);
        constexpr std::size_t kPiece = 64 * 1024;
        auto piece = std::make_unique<char[]>(kPiece);
        bj::error_code ec;
        for (;;) {
            ssize_t n = ::read(f.fd, piece.get(), kPiece);
            // A signal may interrupt read before any data came; that calls for another try, not a
            // failure.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            p.write(piece.get(), static_cast<std::size_t>(n), ec);
            if (ec) return std::nullopt;
        }
        // A body cut off midway shows only here: {"a": 1 without its closing brace passes each
        // write.
        p.finish(ec);
        if (ec) return std::nullopt;
        bj::value v = p.release();
        if (!v.is_object()) return std::nullopt;
        return JsonBody(std::move(v.as_object()));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool JsonBody::has(std::string_view key) const {
    // True for a null value too, so callers that care test for null themselves.
    return obj_.contains(key);
}

namespace {

// Folds absent and null into one case for the getters. The pointer leads into o and must not
// outlive it.
const bj::value* lookup(const bj::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return nullptr;
    return &it->value();
}

// Integral JSON numbers only; 3.0 counts, 3.5 does not.
bool read_int(const bj::value& v, std::int64_t& out) {
    if (v.is_int64()) {
        out = v.as_int64();
        return true;
    }
    if (v.is_uint64()) {
        if (v.as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(v.as_uint64());
        return true;
    }
    if (v.is_double()) {
        double d = v.as_double();
        // The limits are -2^63 and 2^63: the lower one fits and the upper does not, hence < and
        // >=. Outside them the cast below would be undefined.
        if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            return false;
        out = static_cast<std::int64_t>(d);
        return true;
    }
    return false;
}

bool read_uint(const bj::value& v, std::uint64_t& out) {
    if (v.is_uint64()) {
        out = v.as_uint64();
        return true;
    }
    if (v.is_int64()) {
        if (v.as_int64() < 0) return false;
        out = static_cast<std::uint64_t>(v.as_int64());
        return true;
    }
    if (v.is_double()) {
        double d = v.as_double();
        // 2^64 is the first value that does not fit. 7.0 gives 7; 7.5 and -1.0 fail.
        if (std::trunc(d) != d || d < 0 || d >= 1.8446744073709552e19) return false;
        out = static_cast<std::uint64_t>(d);
        return true;
    }
    return false;
}

template <class T, class F>
bool read_array(const bj::object& o, std::string_view key, std::vector<T>& out, F&& one) {
    auto* v = lookup(o, key);
    if (!v) return true;
    if (!v->is_array()) return false;
    // Filled aside so that out is unchanged when an element fails: [1, "x"] read as integers
    // leaves the old list in place. A null element fails too, though a null list does not, and []
    // replaces out with an empty list.
    std::vector<T> tmp;
    for (auto& e : v->as_array()) {
        T item{};
        if (!one(e, item)) return false;
        tmp.push_back(std::move(item));
    }
    out = std::move(tmp);
    return true;
}

}  // namespace

bool JsonBody::get(std::string_view key, std::string& out) const {
    auto* v = lookup(obj_, key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = std::string(v->as_string());
    return true;
}

bool JsonBody::get(std::string_view key, std::int64_t& out) const {
    auto* v = lookup(obj_, key);
    return !v || read_int(*v, out);
}

bool JsonBody::get(std::string_view key, std::uint64_t& out) const {
    auto* v = lookup(obj_, key);
    return !v || read_uint(*v, out);
}

bool JsonBody::get(std::string_view key, int& out) const {
    // Starts from out, so an absent or null key writes the same value back. The range check
    // refuses a number that would not survive the narrowing.
    std::int64_t x = out;
    if (!get(key, x)) return false;
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(x);
    return true;
}

bool JsonBody::get(std::string_view key, bool& out) const {
    auto* v = lookup(obj_, key);
    if (!v) return true;
    if (!v->is_bool()) return false;
    out = v->as_bool();
    return true;
}

bool JsonBody::get(std::string_view key, double& out) const {
    auto* v = lookup(obj_, key);
    if (!v) return true;
    if (!v->is_number()) return false;
    // Integers are accepted as well: 3 is read as 3.0.
    out = v->to_number<double>();
    return true;
}

bool JsonBody::get(std::string_view key, std::vector<std::string>& out) const {
    return read_array(obj_, key, out, [](const bj::value& e, std::string& s) {
        if (!e.is_string()) return false;
        s = std::string(e.as_string());
        return true;
    });
}

bool JsonBody::get(std::string_view key, std::vector<std::int64_t>& out) const {
    return read_array(obj_, key, out,
                      [](const bj::value& e, std::int64_t& x) { return read_int(e, x); });
}

bool JsonBody::get(std::string_view key, std::vector<std::uint64_t>& out) const {
    return read_array(obj_, key, out,
                      [](const bj::value& e, std::uint64_t& x) { return read_uint(e, x); });
}

}  // namespace tavrin::http
