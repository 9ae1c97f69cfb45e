// What the Gitea, GitHub and GitLab dialects share: accounts and their tokens, repositories with their hooks, the
// routes of the five operations, paging, failure injection. Each dialect gives its paths, answer shapes and error
// bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_forge/core.h"

namespace fake_forge {

/// Routes (under the dialect's prefix): GET /user (the token's account: id and login, and the dialect's headers),
/// GET /user/repos, POST /user/repos, POST /orgs/{org}/repos,
/// GET /repos/{o}/{r}/hooks, POST /repos/{o}/{r}/hooks, DELETE /repos/{o}/{r}/hooks/{id}, PATCH /repos/{o}/{r},
/// GET /repos/{o}/{r}. A created hook is answered and listed as the server shows it: without its secret.
///
/// Seed part "gitea" or "github" (the same format for both):
///   {"users": [{"login": "alice", "token": "t-alice", "id": 7}],      ids are optional everywhere
///    "orgs": [{"login": "Docker", "members": ["alice"], "id": 9}],
///    "repos": [{"owner": "Docker", "name": "authentik",
///               "hooks": ["https://komodo.example/listener/...", {<hook members>}],
///               <any other repository member>: replaces the template's (objects are merged member by member)}],
///    "default_page_size": 30, "max_page_size": 100 (GitHub) | 50 (Gitea),
///    "link_base": "http://elsewhere" (Link headers point there in place of the fake itself),
///    "clone_root": "/tmp/remotes" (created repositories get clone_url and ssh_url <root>/<owner>/<name>.git),
///    "list_full": false (GitHub only: listings carry the members only single answers have),
///    "paging_headers": "all" (GitLab only: "link" sends the Link header alone, "none" no paging header, as a proxy
///        that drops them would),
///    "count_limit": 10000 (GitLab only: listings of more records than this leave out their totals),
///    "setting_alone_applies": false (Gitea only: as current Gitea, an update applies its pull-request settings,
///        default_delete_branch_after_merge among them, only when it also carries "has_pull_requests": true, and
///        otherwise answers 200 with them unchanged; true: as older servers, each setting applies by itself),
///    "version": "1.22.3" (what GET /version answers, where the dialect has it),
///    "faults": [{"method": "GET", "path": "<regular expression for the whole path>",
///                "target": "<regular expression found somewhere in the path and query as sent>",
///                "repo": "Docker/authentik", "op": "GET hooks", "times": 1, "answer": <canned, see Answer>}]}
/// A repository's "ignores_updates": true makes its updates answer 200 with the record unchanged.
/// A repository's "owner" may be a login or an object merged over the owner's record (no "login" there: then
/// "account" names the owning account, else the part of "full_name" before the first "/"). "_drop": ["owner.login",
/// ...] removes members from a repository or a hook. A repository lists for its owning account and for members of
/// that organisation; other accounts get 404 for it. A fault answers in place of the route when all its given
/// criteria match ("op" is the counter name: "GET user", "GET repos", "POST repos", "GET hooks", "DELETE hook",
/// "PATCH repo", "GET repo", "POST hooks"; GitHub also "POST graphql", Gitea also "GET version"), at most "times"
/// times when given. An answer {"rate_limit": {"reset_in": <seconds>, "retry_after": true}} is the dialect's own
/// refusal for its rate limit, reset that many seconds from now, with Retry-After unless "retry_after" is false.
class GitForge : public Dialect {
 public:
  void Load(const json& seed) override;

 protected:
  struct Account {
    std::string login;
    std::int64_t id = 0;
    bool org = false;
    json seed = json::object();  // the user's record in the seed
  };
  struct Hook {
    std::int64_t id = 0;
    json body;
  };
  struct Repo {
    std::string account;  // key of the owning account
    std::string owner, name;
    std::set<std::string> seeded;  // top-level members the seed gave
    json full;                     // the repository as a single answer describes it
    std::string list_item;         // its listing element, encoded
    std::vector<Hook> hooks;
    bool ignores_updates = false;
    std::map<std::pair<int, int>, std::shared_ptr<const std::string>> hook_pages;  // encoded, until hooks change
  };
  struct Page {
    int page = 1;
    int size = 30;
  };
  struct Options {
    int default_page_size = 30;
    int max_page_size = 100;
    std::string link_base;
    std::string clone_root;
    bool list_full = false;
    bool setting_alone_applies = false;
    std::string paging_headers = "all";  // GitLab only: "all", "link" (the Link header alone) or "none"
    std::size_t count_limit = 10000;     // GitLab only: past this many records a listing gives no totals
    std::int64_t first_repo_id = 1;
    std::int64_t first_hook_id = 1;
    std::string version;  // what GET /version answers, where the dialect has it
  };
  enum class Failure { kNoToken, kBadToken, kNotFound, kForbidden, kExists, kInvalid, kBadJSON };

  /// `seed_key` names the seed part; every path lies under `prefix`.
  GitForge(Core& core, std::string seed_key, const std::string& prefix, Options defaults);
  /// A dialect whose paths differ from the shared ones: it adds its own routes and calls the handlers below.
  GitForge(Core& core, std::string seed_key, Options defaults);

  /// A new repository of `owner` as the server describes it, before seed members apply.
  virtual json repoTemplate(const Account& owner, const std::string& name, std::int64_t id) const = 0;
  /// A new hook of `repo`, before seed members apply.
  virtual json hookTemplate(const Repo& repo, std::int64_t id) const = 0;
  /// The repository as a listing describes it.
  virtual json listItem(const Repo& repo, const Options& options) const {
    (void)options;
    return repo.full;
  }
  /// The query parameter that asks for a page's size ("per_page", Gitea's "limit").
  virtual const char* pageSizeParam() const { return "per_page"; }
  /// The page a listing asks for: its size within the server's bounds, the default where none or a bad one is given.
  Page pageOf(const httplib::Request& req, const Options& options) const;
  /// Paging headers of an answer holding `page` of `total` items.
  virtual void pageHeaders(const httplib::Request& req, httplib::Response& res, Page page, std::size_t total,
                           const Options& options) const = 0;
  /// The server's own error answer.
  virtual void fail(httplib::Response& res, Failure failure, const std::string& op, const std::string& detail) const = 0;
  /// Applies an update body to `full`; an error text when a member has the wrong type.
  virtual std::string applyPatch(json& full, const json& body, const Options& options) const = 0;
  /// Applies a creation body to a new repository's record.
  virtual void applyCreate(json& full, const json& body) const = 0;
  /// The name a creation body gives the new repository; empty when it gives none.
  virtual std::string createdName(const json& body) const {
    return body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
  }
  /// Puts a created repository's clone address `path` into its record.
  virtual void setClonePath(json& full, const std::string& path) const {
    full["clone_url"] = path;
    full["ssh_url"] = path;
  }
  /// A seed's hook (a target address, or members) as the members that go over hookTemplate.
  virtual json seedHook(const json& given) const {
    return given.is_string() ? json{{"config", {{"url", given}}}} : given;
  }
  /// The token a request presents; nothing when it presents none in a form the dialect takes.
  virtual std::optional<std::string> presentedToken(const httplib::Request& req) const;
  /// The answer of GET /user for `account`.
  virtual json userRecord(const Account& account) const { return {{"id", account.id}, {"login", account.login}}; }
  /// Fills a new hook (made by hookTemplate) from a creation body; an error text (answered 422) when the body is
  /// not acceptable. `existing` are the repository's hooks.
  virtual std::string applyHookCreate(json& hook, const json& body, const std::vector<Hook>& existing) const = 0;
  /// One repository the caller may see: as a single answer describes it, and whether the caller owns it (else an
  /// organisation of theirs does).
  struct Visible {
    const json* full = nullptr;
    bool own = false;
  };
  using VisibleAnswer =
      std::function<void(const httplib::Request&, httplib::Response&, const std::vector<Visible>& repos)>;
  /// Adds a route counted as `op` whose answer `answer` makes from the caller's repositories, in listing order;
  /// faults and the token are checked first, as on every route.
  void routeOverVisible(const std::string& method, const std::string& pattern, const std::string& op,
                        VisibleAnswer answer);
  /// The dialect's refusal for its rate limit, which resets `reset_in` seconds from now: 429 with GitHub's
  /// x-ratelimit-* headers, and Retry-After when `retry_after`.
  virtual void rateLimited(httplib::Response& res, int reset_in, bool retry_after) const;
  /// Headers the dialect adds to its answer to GET /user for `user`.
  virtual void userHeaders(const Account& user, httplib::Response& res) const {
    (void)user;
    (void)res;
  }
  /// The options of the seed in use.
  Options options() const;
  /// Adds a route counted as `op` whose answer `answer` makes for the caller (an account key); faults and the token
  /// are checked first, as on every route.
  using CallerAnswer = std::function<void(const httplib::Request&, httplib::Response&, const std::string& user)>;
  void routeAsCaller(const std::string& method, const std::string& pattern, const std::string& op,
                     CallerAnswer answer);
  /// An account by its key (lower-case login) or by its id, and whether `user` belongs to organisation `org` (or
  /// to one above it, for nested ones).
  std::optional<Account> accountByKey(const std::string& key) const;
  std::optional<Account> accountByID(std::int64_t id) const;
  bool memberOf(const std::string& user, const std::string& org) const;
  /// "owner/name" of the repository whose id is `id`, or nothing.
  std::optional<std::string> repoNameByID(std::int64_t id) const;

  // The shared operations, for a dialect's own routes: `full_name` is "owner/name" (the owner may hold "/").
  void currentUser(const httplib::Request& req, httplib::Response& res);
  void listRepos(const httplib::Request& req, httplib::Response& res);
  /// The caller's repositories whose owning organisation is `org` (its login or its id), with `nested` also those
  /// of the organisations below it ("org/..."), paged as listRepos pages; counted as `op`. An organisation that is
  /// not there, is a user, or is one the caller is no member of is answered 404.
  void listOrgRepos(const httplib::Request& req, httplib::Response& res, const std::string& org, bool nested,
                    const std::string& op);
  void createRepo(const httplib::Request& req, httplib::Response& res, const std::string& org);
  void listHooks(const httplib::Request& req, httplib::Response& res, const std::string& full_name);
  void deleteHook(const httplib::Request& req, httplib::Response& res, const std::string& full_name,
                  const std::string& hook_id);
  void createHook(const httplib::Request& req, httplib::Response& res, const std::string& full_name);
  void patchRepo(const httplib::Request& req, httplib::Response& res, const std::string& full_name,
                 const std::string& op = "PATCH repo");
  void getRepo(const httplib::Request& req, httplib::Response& res, const std::string& full_name);

  /// The time now as the servers write it.
  static std::string Now();
  /// The request's path as sent (still encoded) and its query as sent, split into raw name/value pairs.
  static std::string rawPath(const httplib::Request& req);
  static std::vector<std::pair<std::string, std::string>> rawQuery(const httplib::Request& req);
  /// A Link header entry for page `n` of the request's listing, as "<url>; rel=\"rel\"": the request's own address
  /// (under the seed's link_base when set) with its page parameter set to `n`.
  std::string pageLink(const httplib::Request& req, const Options& options, int n, const char* rel) const;

  Core& core_;

 private:
  struct Fault {
    std::string method, repo, op;
    std::optional<std::regex> path;
    std::optional<std::regex> target;  // searched in the path and query as sent
    int times = -1;  // unlimited
    json answer;
  };
  struct State {
    Options options;
    std::map<std::string, Account> accounts;         // by lower-case login
    std::map<std::string, std::string> tokens;       // token -> account key
    std::map<std::string, std::set<std::string>> orgs_of;  // user key -> organisation keys
    std::vector<std::unique_ptr<Repo>> repos;        // seed order, then created ones
    std::map<std::string, Repo*> by_key;             // "owner/name", lower case
    std::vector<Fault> faults;
    std::int64_t next_repo_id = 1, next_hook_id = 1;
    // Guards what requests change: repositories, hooks, caches, fault counts.
    std::mutex mu;
    std::vector<int> fault_used;
    std::map<std::tuple<std::string, int, int>, std::pair<std::shared_ptr<const std::string>, std::size_t>> pages;
  };

  std::shared_ptr<State> state() const;
  bool injected(State& st, const httplib::Request& req, httplib::Response& res, const std::string& op,
                const std::string& repo) const;
  // The account key of the caller, or empty after answering 401.
  std::string authenticate(const State& st, const httplib::Request& req, httplib::Response& res,
                           const std::string& op) const;
  static bool visible(const State& st, const std::string& user, const Repo& repo);
  // The caller of a request on repository `full_name`, or empty once a fault or a missing token has been answered.
  std::string caller(State& st, const httplib::Request& req, httplib::Response& res, const std::string& op,
                     const std::string& full_name) const;
  // Under st.mu: the repository when `user` may see it, else null once 404 has been answered.
  Repo* visibleRepo(State& st, const std::string& user, const std::string& full_name, httplib::Response& res,
                    const std::string& op) const;
  void encode(Repo& repo, const Options& options) const;

  std::string seed_key_;
  Options defaults_;
  mutable std::mutex mu_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Reads a fixture file of `dir`, without its "_source" member; exits the process when it cannot.
json ReadFixture(const std::string& dir, const std::string& name);
/// Merges `over` into `base`: objects member by member, anything else replaced.
void Overlay(json& base, const json& over);
/// Replaces every occurrence of each `from` in every text of `j`, in order.
void Rebase(json& j, const std::vector<std::pair<std::string, std::string>>& replacements);
/// Lower case, ASCII only.
std::string Lower(std::string s);

}  // namespace fake_forge
