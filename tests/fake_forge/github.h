// The GitHub dialect: the REST API at the root of the fake, tokens as "Bearer X" or "token X".
#pragma once

#include <string>

#include "fake_forge/git_state.h"

namespace fake_forge {

/// Seed part "github", in the format of GitForge. Repositories and hooks are completed from the fixtures
/// github/repository.json and github/hook.json. Pages: "per_page" (default 30, at most 100) and "page", with a
/// "Link" header (rel prev, next, last, first) while there is more than one page. A listing leaves out the members
/// that only a single repository's answer carries (delete_branch_on_merge, the merge settings, ...) unless the seed
/// names them (never delete_branch_on_merge) or sets "list_full". Errors: 401 "Requires authentication" / "Bad
/// credentials", 404 "Not Found", 422 for a name that exists, each {"message", "documentation_url", "status"}.
/// POST /graphql (route "POST graphql") answers the query of viewer.repositories: "first" at most 100, "after" the
/// endCursor of an earlier page, "ownerAffiliations" (OWNER: the caller's own, ORGANIZATION_MEMBER: their
/// organisations'); nodes with nameWithOwner and deleteBranchOnMerge (the repository's delete_branch_on_merge) as
/// asked for, latest first; pageInfo with hasNextPage and endCursor. A query it cannot answer gets status 200 with
/// "errors" and no "data", as GitHub's. GET /user carries the token's classic scopes in X-OAuth-Scopes (the user's
/// "scopes" in the seed, a list; null leaves the header out, as for a fine-grained token; without it, the scopes of
/// the recorded answer) and the rate limit in x-ratelimit-* (the user's "rate_limit": {"limit", "remaining"}; null
/// leaves them out; without it 5000 and 4999).
class GitHub : public GitForge {
 public:
  GitHub(Core& core, const std::string& fixtures_dir);

 private:
  json repoTemplate(const Account& owner, const std::string& name, std::int64_t id) const override;
  json hookTemplate(const Repo& repo, std::int64_t id) const override;
  json listItem(const Repo& repo, const Options& options) const override;
  void pageHeaders(const httplib::Request& req, httplib::Response& res, Page page, std::size_t total,
                   const Options& options) const override;
  void fail(httplib::Response& res, Failure failure, const std::string& op, const std::string& detail) const override;
  std::string applyPatch(json& full, const json& body, const Options& options) const override;
  void applyCreate(json& full, const json& body) const override;
  std::string applyHookCreate(json& hook, const json& body, const std::vector<Hook>& existing) const override;
  void graphql(const httplib::Request& req, httplib::Response& res, const std::vector<Visible>& repos) const;
  void userHeaders(const Account& user, httplib::Response& res) const override;

  json repo_;
  json hook_;
};

}  // namespace fake_forge
