// Fuzz target for the multipart reader: arbitrary bodies must never crash it,
// and every part it reports must lie inside the body, with text values equal
// to the bytes they name. Built and replayed like fuzz_parse_token.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exams/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    auto form =
        tavrin::exams::MultipartForm::parse_bytes(body, "multipart/form-data; boundary=XyZ");
    if (!form) return 0;
    for (const auto& p : form->parts()) {
        if (p.offset > size || p.size > size - p.offset) std::abort();
        if (!p.filename && p.value != body.substr(p.offset, p.size)) std::abort();
    }
    return 0;
}
