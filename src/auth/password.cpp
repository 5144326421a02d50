#include "auth/password.hpp"

#include "auth/digest.hpp"

#include <crypt.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <semaphore>
#include <thread>

namespace tavrin::auth {

namespace {

constexpr int kCost = 10;
constexpr std::size_t kHashLength = 60;
constexpr int kSaltBytes = 16;

// One bcrypt at cost 10 keeps a core busy for about 100 ms. Running more at
// once than there are hardware threads finishes none of them sooner and
// starves every other request, so a burst of logins queues here instead.
class BcryptSlot {
  public:
    BcryptSlot() { slots().acquire(); }
    ~BcryptSlot() { slots().release(); }
    BcryptSlot(const BcryptSlot&) = delete;
    BcryptSlot& operator=(const BcryptSlot&) = delete;

  private:
    static std::counting_semaphore<>& slots() {
        static std::counting_semaphore<> s(
            static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency())));
        return s;
    }
};

// crypt_data is about 32 KiB: too large for a request thread's stack.
struct CryptScratch {
    crypt_data data{};
};

// bcrypt reads a C string: a NUL byte would end the password early and make
// every password with the same prefix match.
bool hashable(std::string_view password) {
    return password.find('\0') == std::string_view::npos;
}

bool is_bcrypt_hash(std::string_view hash) {
    if (hash.size() != kHashLength) return false;
    return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// The random source does not fail in practice; if it ever did, going on would
// hand out guessable credentials.
std::string random_bytes(std::size_t n) {
    std::string buf(n, '\0');
    if (n > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
        std::abort();
    }
    return buf;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
    if (password.size() > kMaxPasswordBytes) {
        return make_error("bcrypt: password length exceeds 72 bytes");
    }
    if (!hashable(password)) return make_error("bcrypt: password contains a NUL byte");

    const std::string rbytes = random_bytes(kSaltBytes);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2a$", kCost, rbytes.data(), kSaltBytes, setting, sizeof setting) ==
        nullptr) {
        return make_error("bcrypt: cannot make a salt");
    }
    auto scratch = std::make_unique<CryptScratch>();
    const std::string phrase(password);
    BcryptSlot slot;
    const char* out = crypt_rn(phrase.c_str(), setting, &scratch->data, sizeof scratch->data);
    if (out == nullptr || std::string_view(out).size() != kHashLength) {
        return make_error("bcrypt: hashing failed");
    }
    return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
    if (!is_bcrypt_hash(hash) || password.size() > kMaxPasswordBytes || !hashable(password)) {
        return false;
    }
    auto scratch = std::make_unique<CryptScratch>();
    const std::string phrase(password);
    const std::string setting(hash);
    BcryptSlot slot;
    const char* out =
        crypt_rn(phrase.c_str(), setting.c_str(), &scratch->data, sizeof scratch->data);
    return out != nullptr && equal_constant_time(out, hash);
}

std::string RandomPassword(int n) {
    const auto len = static_cast<std::size_t>(std::max(n, 8));
    return hex_lower(random_bytes((len + 1) / 2)).substr(0, len);
}

std::string RandomToken(int n) {
    return hex_lower(random_bytes(static_cast<std::size_t>(std::max(n, 0))));
}

}  // namespace tavrin::auth
