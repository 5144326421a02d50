/*
 * Performs blocking HTTP requests through libcurl, with a new handle for each one. The Client
 * methods all pass through request(), which joins base and path and adds the bearer token, and
 * then through send(). The callbacks fill the response while the transfer runs, and the finished
 * exchange goes to record_answer() before the caller gets it.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <mutex>

namespace tavrin::test {

namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning any count other than
// the one received would abort the transfer.
size_t on_body(char* p, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string line(p, size * n);
    if (line.rfind("HTTP/", 0) == 0) headers->clear();  // 100 Continue, then the real one
    auto colon = line.find(':');
    // The status line and the closing blank line normally have no colon, so they aren't stored as
    // headers.
    if (colon != std::string::npos) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        headers->emplace_back(line.substr(0, colon), v);
    }
    return size * n;
}

// With TAVRIN_RECORD_ANSWERS=<file>, every JSON answer is appended to that
// file as one JSON line (method, path without the query, status, body), so
// a later step can check the answers against the published description of
// the interface. Test processes run side by side: each line is one write()
// on an O_APPEND descriptor, so lines never interleave.
void record_answer(const HttpRequest& req, const HttpResponse& out) {
    // Read once per process; later changes to the variable have no effect.
    static const char* file = std::getenv("TAVRIN_RECORD_ANSWERS");
    if (!file || !*file || !out.error.empty() || req.method == "HEAD") return;
    // A prefix match, so "application/json; charset=utf-8" counts too.
    if (out.header("Content-Type").rfind("application/json", 0) != 0) return;
    // Bodies over 1 MiB are left out of the record.
    if (out.body.size() > (1u << 20)) return;
    boost::json::error_code ec;
    auto body = boost::json::parse(out.body, ec);
    if (ec) body = boost::json::string(out.body);  // invalid JSON fails the check
    auto path = req.url;
    if (auto scheme = path.find("://"); scheme != std::string::npos) {
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    boost::json::object line{
        {"method", req.method}, {"path", path}, {"status", out.status}, {"body", std::move(body)}};
    auto text = boost::json::serialize(line) + "\n";
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the check then finds fewer answers, never a wrong one
    // A short write leaves a broken line, which the check reports.
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

// Unparsable text gives a null value instead of an exception, so it looks the same as a body of
// "null".
boost::json::value HttpResponse::json() const {
    boost::json::error_code ec;
    auto v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
}

HttpResponse send(const HttpRequest& req) {
    static std::once_flag once;
    // Global initialisation must happen once, before the first handle, even when several threads
    // send at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpResponse out;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // Changing the method name alone would leave libcurl waiting for a body that a HEAD answer
    // never carries.
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    // These methods send a body even when it is empty, so the server sees a length of zero.
    // libcurl keeps only the pointer, so req.body must last until the transfer ends; the explicit
    // size allows NUL bytes.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_slist* hs = nullptr;
    // The append copies the string, so the temporary may go, but the list itself must survive
    // until after the transfer.
    for (auto& [k, v] : req.headers) hs = curl_slist_append(hs, (k + ": " + v).c_str());
    if (hs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(c);
    // Only transport failures set error; an answer such as 404 is a completed transfer and shows
    // in status alone.
    if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    if (hs) curl_slist_free_all(hs);
    curl_easy_cleanup(c);
    record_answer(req, out);
    return out;
}

HttpResponse Client::request(std::string method, const std::string& path, std::string body,
                             std::vector<std::pair<std::string, std::string>> headers) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = base_ + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    // An empty token sends no Authorization header, which lets a test act as an anonymous caller.
    if (!token_.empty()) r.headers.emplace_back("Authorization", "Bearer " + token_);
    return send(r);
}

HttpResponse Client::get(const std::string& path) const {
    return request("GET", path);
}
HttpResponse Client::del(const std::string& path) const {
    return request("DELETE", path);
}
// The text is sent as given and not parsed first, so malformed JSON can be posted too.
HttpResponse Client::post_json(const std::string& path, const std::string& json) const {
    return request("POST", path, json, {{"Content-Type", "application/json"}});
}
HttpResponse Client::put_json(const std::string& path, const std::string& json) const {
    return request("PUT", path, json, {{"Content-Type", "application/json"}});
}
HttpResponse Client::patch_json(const std::string& path, const std::string& json) const {
    return request("PATCH", path, json, {{"Content-Type", "application/json"}});
}

}  // namespace tavrin::test
