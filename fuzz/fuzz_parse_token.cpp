// Fuzz target for staff token parsing: arbitrary bytes must never crash the
// parser, and no token may be accepted unless its signature is our own HMAC
// of its first two parts under the secret set below.
//
// With clang and libFuzzer (configure with -DTAVRIN_FUZZ=ON, which builds
// with -fsanitize=fuzzer,address):
//     ./fuzz_parse_token -max_len=4096 corpus/ ../fuzz/seeds/
// Without libFuzzer (any compiler other than clang) fuzz/CMakeLists.txt links
// the same file with replay_main.cpp: a plain program that feeds each file
// named on the command line to the target once:
//     ./fuzz_parse_token ../fuzz/seeds/*
// Either form replays the seeds as the ctest "fuzz_parse_token_seeds".

#include "auth/base64.hpp"
#include "auth/digest.hpp"
#include "auth/token.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr const char* kSecret = "fuzz secret";

// Recomputes the signature independently of the parser's own checks.
bool signed_by_us(std::string_view token) {
    using namespace tavrin::auth;
    const auto dot1 = token.find('.');
    const auto dot2 = token.rfind('.');
    if (dot1 == std::string_view::npos || dot1 == dot2) return false;
    auto header_text = base64url_decode(token.substr(0, dot1));
    if (!header_text) return false;
    boost::system::error_code ec;
    const auto header = boost::json::parse(*header_text, ec);
    if (ec || !header.is_object() || !header.as_object().contains("alg")) return false;
    const auto& alg_name = header.at("alg");
    HashAlg alg;
    if (alg_name == "HS256") {
        alg = HashAlg::sha256;
    } else if (alg_name == "HS384") {
        alg = HashAlg::sha384;
    } else if (alg_name == "HS512") {
        alg = HashAlg::sha512;
    } else {
        return false;
    }
    auto mac = hmac(alg, kSecret, token.substr(0, dot2));
    auto sig = base64url_decode(token.substr(dot2 + 1));
    return mac.ok() && sig.ok() && *mac == *sig;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("JWT_SECRET", kSecret, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    auto claims = tavrin::auth::ParseToken(token);
    if (claims.ok() && (!signed_by_us(token) || claims->email.empty())) {
        std::fprintf(stderr, "accepted a token we did not sign: %.*s\n", static_cast<int>(size),
                     token.data());
        std::abort();
    }
    return 0;
}
