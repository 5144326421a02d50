// A loopback stand-in for GitHub's OAuth endpoints and the REST interface the
// server uses: accounts, repositories, blobs, trees, commits and branch
// references, kept in memory. Point GITHUB_WEB_BASE_URL and
// GITHUB_API_BASE_URL at base_url().
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"

namespace tavrin::test {

class FakeGitHub {
  public:
    FakeGitHub();
    ~FakeGitHub();

    std::string base_url() const { return http_.base_url(); }
    FakeHttp& http() { return http_; }

    // An account reachable with `token`; `code` exchanges for it at the
    // OAuth token endpoint.
    void add_account(const std::string& token, const std::string& login,
                     const std::string& scope = "repo,delete_repo");
    void add_code(const std::string& code, const std::string& token);

    // A public repository that exists before the server looks (with one
    // commit); `member` is another login that sees it (an organisation's).
    void add_repo(const std::string& owner, const std::string& name,
                  const std::string& description = "", const std::string& member = "",
                  const std::string& updated_at = "2026-01-01T00:00:00Z");
    // A repository without any commit: its references answer 409 as
    // GitHub's do ("Git Repository is empty.").
    void add_empty_repo(const std::string& owner, const std::string& name);
    bool has_repo(const std::string& owner, const std::string& name) const;
    void remove_repo(const std::string& owner, const std::string& name);
    std::optional<bool> is_private(const std::string& owner, const std::string& name) const;

    // The files at the tip of a branch (path → content) and its commit
    // messages, newest first.
    std::map<std::string, std::string> files(const std::string& owner, const std::string& name,
                                             const std::string& branch = "main") const;
    std::vector<std::string> history(const std::string& owner, const std::string& name,
                                     const std::string& branch = "main") const;

    // Every n-th blob creation answers 403 with Retry-After: 1 (0: never).
    void throttle_blobs_every(int n);
    int throttled() const;
    // Off: blobs keep only their size (for benchmarks of large publishes).
    void keep_contents(bool keep);
    // Blob contents holding this text are refused with 422.
    static constexpr const char* kRejectedBlobMarker = "REJECT-THIS-BLOB";

  private:
    struct State;
    Reply handle(const RecordedRequest& req);
    std::unique_ptr<State> state_;  // outlives the server threads of http_
    FakeHttp http_;
};

}  // namespace tavrin::test
