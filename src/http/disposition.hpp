// The Content-Disposition of a file answer. Browsers take the file name from
// `filename*` (RFC 6266 with the RFC 5987 encoding, so any UTF-8 name comes
// through, spaces included); `filename` stays for clients that parse it.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::http {

// `type` ("attachment" or "inline"), then `filename=` followed by
// `filename_param` exactly as given (quotes included), then
// `filename*=UTF-8''` and `name` percent-encoded.
std::string content_disposition(std::string_view type, std::string_view filename_param,
                                std::string_view name);

// The same with `filename` the name in double quotes, a quote or backslash
// in it escaped by a backslash, and control bytes dropped.
std::string content_disposition(std::string_view type, std::string_view name);

// RFC 5987 value characters kept, every other byte as %XX (upper case).
std::string rfc5987_encode(std::string_view text);

}  // namespace tavrin::http
