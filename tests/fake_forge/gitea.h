// The Gitea dialect, also Forgejo's: the REST API under /api/v1, tokens as "token X" or "Bearer X".
#pragma once

#include <string>

#include "fake_forge/git_state.h"

namespace fake_forge {

/// Seed part "gitea", in the format of GitForge. Repositories, their owners and hooks are completed from the
/// fixtures gitea/repository.json, gitea/user.json and gitea/hook.json. Pages: "limit" (default 30, at most
/// "max_page_size", 50 unless the seed says otherwise, as the server's MAX_RESPONSE_ITEMS) and "page", with
/// "X-Total-Count" and a "Link" header (rel next, last, first, prev). Errors: {"message", "url"}; 404 adds
/// "errors"; 409 for a name that exists. GET /api/v1/version (route "GET version") answers {"version": ...}, the
/// seed's "version" or "1.22.3", to a valid token.
class Gitea : public GitForge {
 public:
  Gitea(Core& core, const std::string& fixtures_dir);

 private:
  json repoTemplate(const Account& owner, const std::string& name, std::int64_t id) const override;
  json hookTemplate(const Repo& repo, std::int64_t id) const override;
  const char* pageSizeParam() const override { return "limit"; }
  void pageHeaders(const httplib::Request& req, httplib::Response& res, Page page, std::size_t total,
                   const Options& options) const override;
  void fail(httplib::Response& res, Failure failure, const std::string& op, const std::string& detail) const override;
  std::string applyPatch(json& full, const json& body, const Options& options) const override;
  void applyCreate(json& full, const json& body) const override;
  std::string applyHookCreate(json& hook, const json& body, const std::vector<Hook>& existing) const override;

  json repo_;
  json user_;
  json hook_;
};

}  // namespace fake_forge
