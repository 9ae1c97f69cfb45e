/*
 * Answers as GitLab's REST API does under /api/v4, with GitForge keeping the accounts,
 * repositories and hooks. Requests below /projects/ share one handler, which reads the undecoded
 * path, turns a project number into its full name and passes on to the base class's operation for
 * the method. Template methods fill copies of the fixtures, and the create and patch methods then
 * apply the request body. One type check guards updates, creations and hooks alike, and has to
 * come before a body is applied, because the later reads expect the right types.
 */
#include "fake_forge/gitlab.h"

#include <ctime>
#include <regex>
#include <set>

namespace fake_forge {

namespace {

// Names in the fixtures that the fake replaces by its own.
constexpr const char* kFixtureHost = "https://gitlab.example.com";
constexpr const char* kFixtureProject = "example-group/example";
// Begins with kFixtureHost, so repoTemplate lists this pair first; with the host replaced before
// it, the fixture's project number would stay in the links.
constexpr const char* kFixtureLinks = "https://gitlab.example.com/api/v4/projects/1";

const std::set<std::string> kVisibilities = {"private", "internal", "public"};
const std::set<std::string> kBranchFilterStrategies = {"wildcard", "regex", "all_branches"};

// "top/sub/app" gives "app". Without a slash rfind returns npos, and npos + 1 wraps to 0, so the
// whole text comes back.
std::string lastPiece(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The members of an update or a creation that take a boolean.
const std::set<std::string> kBools = {
    "remove_source_branch_after_merge", "archived", "issues_enabled", "merge_requests_enabled", "wiki_enabled",
    "jobs_enabled", "snippets_enabled", "lfs_enabled", "request_access_enabled",
    "only_allow_merge_if_pipeline_succeeds", "only_allow_merge_if_all_discussions_are_resolved",
    "initialize_with_readme", "printing_merge_requests_link_enabled", "autoclose_referenced_issues"};
// Unlike the booleans, these may also be null in a body.
const std::set<std::string> kTexts = {"description", "default_branch", "visibility", "name", "merge_method",
                                      "squash_option"};

// Used twice: invalidMember requires a boolean for each, and applyHookCreate writes each into a
// new hook.
const std::vector<std::string> kHookEvents = {
    "push_events", "tag_push_events", "merge_requests_events", "repository_update_events", "issues_events",
    "confidential_issues_events", "note_events", "confidential_note_events", "job_events", "pipeline_events",
    "wiki_page_events", "deployment_events", "releases_events"};

// The first member of `body` among `names` whose value is not of the type, as GitLab names it; empty when none.
std::string invalidMember(const json& body) {
  for (auto it = body.begin(); it != body.end(); ++it) {
    // Project and hook members are checked from one pool, so a project's body is also refused for
    // a hook event that is not a boolean. Members in none of the lists pass unchecked.
    bool is_bool = kBools.contains(it.key()) || std::ranges::find(kHookEvents, it.key()) != kHookEvents.end() ||
                   it.key() == "enable_ssl_verification";
    if (is_bool && !it->is_boolean()) return it.key() + " is invalid";
    if (kTexts.contains(it.key()) && !it->is_string() && !it->is_null()) return it.key() + " is invalid";
    if (it.key() == "visibility" && it->is_string() && !kVisibilities.contains(it->get<std::string>())) {
      return "visibility does not have a valid value";
    }
    // Null is refused here, while the texts above let it through.
    if (it.key() == "branch_filter_strategy" &&
        (!it->is_string() || !kBranchFilterStrategies.contains(it->get<std::string>()))) {
      return "branch_filter_strategy does not have a valid value";
    }
  }
  return "";
}

}  // namespace

GitLab::GitLab(Core& core, const std::string& fixtures_dir)
    : GitForge(core, "gitlab", [] {
        // Built in a lambda because the base class takes the options before this class's members
        // exist. The routes are added in the body, once the fixtures are loaded, and their
        // handlers keep a pointer to this object.
        Options o;
        o.default_page_size = 20;
        o.max_page_size = 100;
        return o;
      }()),
      repo_(ReadFixture(fixtures_dir, "gitlab/project.json")),
      hook_(ReadFixture(fixtures_dir, "gitlab/hook.json")),
      user_(ReadFixture(fixtures_dir, "gitlab/user.json")) {
  const std::string p = "/api/v4";
  core.Route("GET", p + "/user", [this](const auto& req, auto& res) { currentUser(req, res); }, "GET user");
  routeAsCaller("GET", p + "/version", "GET version", [](const auto&, auto& res, const std::string&) {
    AnswerJSON(res, 200,
               {{"version", "17.5.1"},
                {"revision", "4c2a1f3e9d0"},
                {"kas", {{"enabled", false}, {"externalUrl", nullptr}, {"version", nullptr}}},
                {"enterprise", false}});
  });
  core.Route("GET", p + "/projects", [this](const auto& req, auto& res) { listRepos(req, res); }, "GET repos");
  routeAsCaller("POST", p + "/projects", "POST repos",
                [this](const auto& req, auto& res, const std::string&) { createProject(req, res); });
  // A group by its number or its URL-encoded full path; its subgroups' projects with include_subgroups=true.
  core.Route(
      "GET", p + "/groups/(.+)/projects",
      [this](const auto& req, auto& res) {
        // The route's (.+) sees a decoded path, where an encoded slash looks like any other. The
        // raw path still tells them apart: /groups/top%2Fsub/projects has one segment, which
        // decodes to "top/sub". The false leaves a plus sign as it is.
        static const std::regex kShape(R"(^/api/v4/groups/([^/]+)/projects$)");
        std::smatch m;
        std::string path = rawPath(req);
        std::string group = std::regex_match(path, m, kShape) ? httplib::detail::decode_url(m[1].str(), false) : "";
        // Only the exact text "true" turns this on; "1" does not.
        bool nested = req.has_param("include_subgroups") && req.get_param_value("include_subgroups") == "true";
        listOrgRepos(req, res, group, nested, "GET group projects");
      },
      "GET group projects");
  routeAsCaller("GET", p + "/namespaces/(.+)", "GET namespace",
                [this](const auto& req, auto& res, const std::string& user) { namespaceOf(req, res, user); });
  // These operations share the routes below, so their names are known only per request, from the
  // counter function; they are therefore declared here by hand.
  for (const char* op : {"GET hooks", "POST hooks", "DELETE hook", "PUT repo", "GET repo"}) core.AddCounter(op);
  // Names the operation from path and method: GET on /projects/5/hooks is "GET hooks", DELETE on
  // /projects/5/hooks/7 is "DELETE hook". Combinations that project answers with 405 give an empty
  // name. The pattern must accept the same paths as the one in project.
  auto counter = [](const httplib::Request& req) -> std::string {
    static const std::regex kShape(R"(^/api/v4/projects/[^/]+(/hooks(/[^/]+)?)?$)");
    std::smatch m;
    std::string path = rawPath(req);
    if (!std::regex_match(path, m, kShape)) return "";
    // The hook's group lies inside the /hooks group, so it is tested first; the other way round, a
    // single hook would be counted as the list.
    if (m[2].matched) return req.method == "DELETE" ? "DELETE hook" : "";
    if (m[1].matched) return req.method == "GET" ? "GET hooks" : req.method == "POST" ? "POST hooks" : "";
    return req.method == "GET" ? "GET repo" : req.method == "PUT" ? "PUT repo" : "";
  };
  for (const char* method : {"GET", "PUT", "POST", "DELETE"}) {
    core.Route(method, p + "/projects/.+", [this](const auto& req, auto& res) { project(req, res); }, counter);
  }
}

void GitLab::project(const httplib::Request& req, httplib::Response& res) {
  static const std::regex kShape(R"(^/api/v4/projects/([^/]+)(/hooks(/([^/]+))?)?$)");
  std::smatch m;
  std::string path = rawPath(req);
  // A project path sent with plain slashes has too many segments and ends here, before any project
  // is looked up.
  if (!std::regex_match(path, m, kShape)) {
    AnswerJSON(res, 404, {{"error", "404 Not Found"}});
    return;
  }
  // A project is named by its number or by its full path, encoded as one segment.
  std::string id = httplib::detail::decode_url(m[1].str(), false);
  std::string full_name = id;
  // Fewer than 18 digits always fit stoll's result, so it cannot overflow. A number that no
  // project has is kept as the name, and the operation called below deals with it.
  if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos && id.size() < 18) {
    full_name = repoNameByID(std::stoll(id)).value_or(id);
  }
  // Both are true for /hooks/7, hence the "!one_hook" in the tests for the list.
  bool hooks = m[2].matched, one_hook = m[4].matched;
  if (one_hook && req.method == "DELETE") return deleteHook(req, res, full_name, m[4].str());
  if (hooks && !one_hook && req.method == "GET") return listHooks(req, res, full_name);
  if (hooks && !one_hook && req.method == "POST") return createHook(req, res, full_name);
  if (!hooks && req.method == "GET") return getRepo(req, res, full_name);
  if (!hooks && req.method == "PUT") return patchRepo(req, res, full_name, "PUT repo");
  // Reached, for example, by GET on a single hook or POST on a project.
  AnswerJSON(res, 405, {{"message", "405 Method Not Allowed"}});
}

// The namespace decides the owner: a group the caller belongs to, or the caller's own namespace.
void GitLab::createProject(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  std::string org;
  // A body that is not valid JSON or not an object skips this block and is left to createRepo,
  // which gets the request itself.
  if (body.is_object() && body.contains("namespace_id")) {
    if (!body["namespace_id"].is_number_integer()) {
      AnswerJSON(res, 400, {{"error", "namespace_id is invalid"}});
      return;
    }
    auto account = accountByID(body["namespace_id"].get<std::int64_t>());
    if (!account) {
      AnswerJSON(res, 404, {{"message", "404 Namespace Not Found"}});
      return;
    }
    // org stays empty for a user's namespace and for a request without namespace_id.
    if (account->org) org = account->login;
  }
  createRepo(req, res, org);
}

void GitLab::namespaceOf(const httplib::Request& req, httplib::Response& res, const std::string& user) {
  std::string path = req.matches[1];
  auto account = accountByKey(path);
  // The login is lowered for the comparison, so user must already be in lower case. A namespace
  // that exists but is neither the caller's own nor a group they belong to gets the same 404 as
  // one that does not exist.
  if (!account || (Lower(account->login) != user && !(account->org && memberOf(user, account->login)))) {
    fail(res, Failure::kNotFound, "GET namespace", "");
    return;
  }
  // "top/sub/team" has the parent "top/sub"; a name without a slash has none. A parent that no
  // account matches gives a null parent_id as well.
  std::string parent = account->login.find('/') == std::string::npos
                           ? ""
                           : account->login.substr(0, account->login.rfind('/'));
  auto above = parent.empty() ? std::nullopt : accountByKey(parent);
  const std::string& base = core_.BaseURL();
  AnswerJSON(res, 200,
             {{"id", account->id},
              {"name", lastPiece(account->login)},
              {"path", lastPiece(account->login)},
              {"kind", account->org ? "group" : "user"},
              {"full_path", account->login},
              {"parent_id", above ? json(above->id) : json(nullptr)},
              {"avatar_url", nullptr},
              {"web_url", base + (account->org ? "/groups/" : "/") + account->login},
              {"members_count_with_descendants", 1},
              {"billable_members_count", 1}});
}

json GitLab::repoTemplate(const Account& owner, const std::string& name, std::int64_t id) const {
  const std::string& base = core_.BaseURL();
  std::string host = base.substr(base.find("//") + 2);
  std::string host_only = host.substr(0, host.find(':'));
  std::string full = owner.login + "/" + name;
  json r = repo_;
  // The links with the project number come before the bare host they contain. The git@ address
  // takes the host without its port, as the colon there starts the path.
  Rebase(r, {{kFixtureLinks, base + "/api/v4/projects/" + std::to_string(id)},
             {kFixtureProject, full},
             {"git@gitlab.example.com:", "git@" + host_only + ":"},
             {kFixtureHost, base}});
  // Spaces out the full name: "top/sub/app" becomes "top / sub / app". For the last piece slash is
  // npos, which substr takes as "to the end", and the loop stops there.
  std::string spaced;
  for (std::size_t start = 0; start <= full.size();) {
    std::size_t slash = full.find('/', start);
    spaced += (spaced.empty() ? "" : " / ") + full.substr(start, slash == std::string::npos ? slash : slash - start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  r["id"] = id;
  r["name"] = name;
  r["path"] = name;
  r["path_with_namespace"] = full;
  r["name_with_namespace"] = spaced;
  r["namespace"] = {{"id", owner.id},
                    {"name", lastPiece(owner.login)},
                    {"path", lastPiece(owner.login)},
                    {"kind", owner.org ? "group" : "user"},
                    {"full_path", owner.login},
                    {"parent_id", nullptr},
                    {"avatar_url", nullptr},
                    {"web_url", base + (owner.org ? "/groups/" : "/") + owner.login}};
  // A group's project has no owner; a user's names them.
  if (owner.org) {
    r.erase("owner");
  } else {
    // Replaces the fixture's owner whole, so none of its other members remain; created_at is
    // borrowed from the project.
    r["owner"] = {{"id", owner.id}, {"name", owner.login}, {"created_at", r.value("created_at", "")}};
  }
  return r;
}

json GitLab::hookTemplate(const Repo& repo, std::int64_t id) const {
  json h = hook_;
  h["id"] = id;
  // Read from the stored repository, so the repository's id must be set before its hooks are made;
  // without one the answer says 0.
  h["project_id"] = repo.full.value("id", json(0));
  return h;
}

json GitLab::seedHook(const json& given) const {
  // Seeds may give a hook in three ways: just its url, GitLab's flat object, which is returned as
  // it is, or an object with "config", which is translated below.
  if (given.is_string()) return {{"url", given}};
  if (!given.is_object() || !given.contains("config")) return given;
  json h = given;
  // Of the config only the url is carried over, to the top level. {"config": {"url": U}, "active":
  // false} becomes {"url": U, "alert_status": "permanently_disabled"}; with active true or
  // missing, no alert_status is added.
  h.erase("config");
  h.erase("active");
  if (given["config"].is_object() && given["config"].contains("url")) h["url"] = given["config"]["url"];
  if (given.contains("active") && given["active"] == false) h["alert_status"] = "permanently_disabled";
  return h;
}

void GitLab::pageHeaders(const httplib::Request& req, httplib::Response& res, Page page, std::size_t total,
                         const Options& options) const {
  // Rounds up: 45 records at 20 a page give (45 + 19) / 20 = 3 pages, and no records still give
  // one.
  int pages = std::max<int>(1, static_cast<int>((total + page.size - 1) / page.size));
  // Past this many records GitLab stops counting them.
  bool counted = total <= options.count_limit;
  auto link = [&](int n, const char* rel) { return pageLink(req, options, n, rel); };
  std::vector<std::string> links;
  if (page.page > 1) links.push_back(link(page.page - 1, "prev"));
  if (page.page < pages) links.push_back(link(page.page + 1, "next"));
  // Sent even for a single page, so the Link header is never empty.
  links.push_back(link(1, "first"));
  if (counted) links.push_back(link(pages, "last"));
  std::string header;
  for (const auto& l : links) header += (header.empty() ? "" : ", ") + l;
  // "none" sends no paging header, "link" just the Link header, and any other value the x- headers
  // too.
  if (options.paging_headers == "none") return;
  res.set_header("Link", header);
  if (options.paging_headers == "link") return;
  res.set_header("x-page", std::to_string(page.page));
  res.set_header("x-per-page", std::to_string(page.size));
  // On the last page the header is present but empty, as x-prev-page is on the first.
  res.set_header("x-next-page", page.page < pages ? std::to_string(page.page + 1) : "");
  res.set_header("x-prev-page", page.page > 1 ? std::to_string(page.page - 1) : "");
  // Above the limit the totals and the "last" link are missing, yet "next" still works, so a
  // client must follow the pages rather than count them.
  if (counted) {
    res.set_header("x-total", std::to_string(total));
    res.set_header("x-total-pages", std::to_string(pages));
  }
}

// As GitLab's documentation gives them: {"message": ...} for most, {"error": ...} for a parameter refused.
void GitLab::fail(httplib::Response& res, Failure failure, const std::string& op, const std::string& detail) const {
  switch (failure) {
    case Failure::kNoToken:
    case Failure::kBadToken:
      AnswerJSON(res, 401, {{"message", "401 Unauthorized"}});
      return;
    case Failure::kNotFound:
      AnswerJSON(res, 404, {{"message", op == "GET namespace"        ? "404 Namespace Not Found"
                                        : op == "GET group projects" ? "404 Group Not Found"
                                                                     : "404 Project Not Found"}});
      return;
    case Failure::kForbidden:
      AnswerJSON(res, 403, {{"message", "403 Forbidden"}});
      return;
    case Failure::kExists:
      // Here "message" is an object of lists by field, not a text as in the other answers.
      AnswerJSON(res, 400,
                 {{"message",
                   {{"project_namespace.name", {"has already been taken"}},
                    {"name", {"has already been taken"}},
                    {"path", {"has already been taken"}}}}});
      return;
    case Failure::kBadJSON:
      AnswerJSON(res, 400, {{"error", "The provided content-type 'application/json' is not valid JSON"}});
      return;
    case Failure::kInvalid:
      AnswerJSON(res, 400,
                 {{"error", detail == "name" ? "name, path are missing, at least one parameter must be provided"
                                             : detail}});
      return;
  }
}

std::string GitLab::applyPatch(json& full, const json& body, const Options&) const {
  // Checked in full before anything is written, so a refused update changes nothing, not even
  // updated_at.
  if (std::string error = invalidMember(body); !error.empty()) return error;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (kBools.contains(it.key()) || kTexts.contains(it.key())) full[it.key()] = *it;
  }
  full["updated_at"] = Now();
  return "";
}

std::string GitLab::createdName(const json& body) const {
  if (invalidMember(body) != "") return "";
  // The path wins over the name: {"name": "My App", "path": "my-app"} is created as "my-app".
  // Empty or non-string values are passed over, and an empty result means that no usable name was
  // found or a member was invalid.
  for (const char* key : {"path", "name"}) {
    if (body.contains(key) && body[key].is_string() && !body[key].get<std::string>().empty()) return body[key];
  }
  return "";
}

void GitLab::applyCreate(json& full, const json& body) const {
  std::string now = Now();
  // repoTemplate has set the name from the path; a name sent along replaces it for display, while
  // the path stays.
  if (body.contains("name") && body["name"].is_string()) full["name"] = body["name"];
  full["description"] = body.contains("description") && body["description"].is_string() ? body["description"]
                                                                                          : json(nullptr);
  full["visibility"] = body.value("visibility", "private");
  // value() throws on a member of another type, so the body must have been through invalidMember
  // first, as createdName does.
  full["remove_source_branch_after_merge"] = body.value("remove_source_branch_after_merge", true);
  if (body.contains("default_branch") && body["default_branch"].is_string()) {
    full["default_branch"] = body["default_branch"];
  }
  // Without a README the repository has no commit, and so no branch yet.
  bool readme = body.value("initialize_with_readme", false);
  full["empty_repo"] = !readme;
  // Comes after the default_branch given in the body has been stored, and leaves that one alone.
  if (!readme && !body.contains("default_branch")) full["default_branch"] = nullptr;
  // One reading of the clock, so the three times are equal on a new project.
  full["created_at"] = full["updated_at"] = full["last_activity_at"] = now;
  full["forks_count"] = full["star_count"] = full["open_issues_count"] = 0;
}

void GitLab::setClonePath(json& full, const std::string& path) const {
  // Both addresses get the same path, so a client clones from there whichever of the two it picks.
  full["http_url_to_repo"] = path;
  full["ssh_url_to_repo"] = path;
}

// The token is write-only: the answer never shows it.
std::string GitLab::applyHookCreate(json& hook, const json& body, const std::vector<Hook>&) const {
  if (!body.contains("url") || !body["url"].is_string() || body["url"].get<std::string>().empty()) {
    return "url is missing";
  }
  if (std::string error = invalidMember(body); !error.empty()) return error;
  if (body.contains("token") && !body["token"].is_string()) return "token is invalid";
  hook["url"] = body["url"];
  // Writes every event, so that none keeps the fixture's value: those sent as sent, push_events
  // true by default and the rest false. invalidMember has made sure that the values sent are
  // booleans. Hooks that exist already are not looked at, so the same url may be added twice.
  for (const auto& e : kHookEvents) hook[e] = body.value(e, e == "push_events");
  hook["enable_ssl_verification"] = body.value("enable_ssl_verification", true);
  for (const char* text : {"name", "description", "push_events_branch_filter", "branch_filter_strategy"}) {
    // A value that is not a string is ignored here, leaving the fixture's.
    if (body.contains(text) && body[text].is_string()) hook[text] = body[text];
  }
  hook["alert_status"] = "executable";
  hook["created_at"] = Now();
  return "";
}

// As GitLab's throttles answer: plain text, the limit of the throttle that refused, and when it resets.
void GitLab::rateLimited(httplib::Response& res, int reset_in, bool retry_after) const {
  std::time_t at = std::time(nullptr) + reset_in;
  std::tm tm{};
  // UTC, as the literal GMT in the format promises. The _r form writes to the local tm, so
  // requests answered at the same time do not share a buffer.
  gmtime_r(&at, &tm);
  char date[40];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Retry-After counts seconds from now, while RateLimit-Reset is a point in time: with reset_in
  // 30 the first says 30 and the second the current Unix time plus 30.
  if (retry_after) res.set_header("Retry-After", std::to_string(reset_in));
  res.set_header("RateLimit-Name", "throttle_authenticated_api");
  res.set_header("RateLimit-Limit", "60");
  res.set_header("RateLimit-Observed", "61");
  res.set_header("RateLimit-Remaining", "0");
  res.set_header("RateLimit-Reset", std::to_string(at));
  res.set_header("RateLimit-ResetTime", date);
  res.status = 429;
  res.set_content("Retry later\n", "text/plain");
}

std::optional<std::string> GitLab::presentedToken(const httplib::Request& req) const {
  // This header wins when both are sent; Authorization is then not read.
  std::string token = req.get_header_value("PRIVATE-TOKEN");
  if (!token.empty()) return token;
  std::string header = req.get_header_value("Authorization");
  // The scheme is matched in any case, the token keeps its own. "bearer " has 7 characters, so a
  // header with nothing after them counts as no token.
  if (Lower(header.substr(0, 7)) == "bearer " && header.size() > 7) return header.substr(7);
  return std::nullopt;
}

json GitLab::userRecord(const Account& account) const {
  // A copy, so the fixture stays unchanged between accounts. The name is the login too.
  json u = user_;
  u["id"] = account.id;
  u["username"] = account.login;
  u["name"] = account.login;
  u["web_url"] = core_.BaseURL() + "/" + account.login;
  u["avatar_url"] = nullptr;
  return u;
}

}  // namespace fake_forge
