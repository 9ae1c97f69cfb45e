#include "fake_forge/github.h"

#include <ctime>
#include <regex>
#include <set>

namespace fake_forge {

namespace {

// Names in the recorded answer that the fake replaces by its own.
constexpr const char* kFixtureOwner = "octokit-fixture-org";
constexpr const char* kFixtureRepo = "octokit-fixture-org/hello-world";

// Members of a single repository's answer that listings do not carry.
const std::set<std::string> kSingleOnly = {
    "delete_branch_on_merge", "allow_squash_merge", "allow_merge_commit", "allow_rebase_merge", "allow_auto_merge",
    "allow_update_branch",    "use_squash_pr_title_as_default", "temp_clone_token", "organization",
    "network_count",          "subscribers_count"};

const char* docFor(const std::string& op) {
  if (op == "GET repos") return "https://docs.github.com/rest/repos/repos#list-repositories-for-the-authenticated-user";
  if (op == "POST repos") return "https://docs.github.com/rest/repos/repos#create-a-repository-for-the-authenticated-user";
  if (op == "GET hooks") return "https://docs.github.com/rest/repos/webhooks#list-repository-webhooks";
  if (op == "POST hooks") return "https://docs.github.com/rest/repos/webhooks#create-a-repository-webhook";
  if (op == "DELETE hook") return "https://docs.github.com/rest/repos/webhooks#delete-a-repository-webhook";
  if (op == "PATCH repo") return "https://docs.github.com/rest/repos/repos#update-a-repository";
  if (op == "GET repo") return "https://docs.github.com/rest/repos/repos#get-a-repository";
  if (op == "POST graphql") return "https://docs.github.com/graphql/guides/forming-calls-with-graphql";
  return "https://docs.github.com/rest";
}

json graphqlError(const std::string& message) { return {{"errors", json::array({{{"message", message}}})}}; }

std::string typeName(const json& v) {
  if (v.is_string()) return std::string("\"").append(v.get<std::string>()).append("\"");
  return v.dump();
}

}  // namespace

GitHub::GitHub(Core& core, const std::string& fixtures_dir)
    : GitForge(core, "github", "", [] {
        Options o;
        o.max_page_size = 100;
        o.first_repo_id = 700000001;
        o.first_hook_id = 480000001;
        return o;
      }()),
      repo_(ReadFixture(fixtures_dir, "github/repository.json")),
      hook_(ReadFixture(fixtures_dir, "github/hook.json")) {
  routeOverVisible("POST", "/graphql", "POST graphql",
                   [this](const auto& req, auto& res, const auto& repos) { graphql(req, res, repos); });
}

// As the recorded answers of @octokit/fixtures carry them.
void GitHub::userHeaders(const Account& user, httplib::Response& res) const {
  static const char* kRecordedScopes =
      "admin:gpg_key, admin:org, admin:org_hook, admin:public_key, admin:repo_hook, delete_repo, gist, "
      "notifications, repo, user, workflow";
  const json& seed = user.seed;
  if (!seed.contains("scopes")) {
    res.set_header("X-OAuth-Scopes", kRecordedScopes);
  } else if (seed["scopes"].is_array()) {
    std::string scopes;
    for (const auto& s : seed["scopes"]) {
      if (s.is_string()) scopes += (scopes.empty() ? "" : ", ") + s.get<std::string>();
    }
    res.set_header("X-OAuth-Scopes", scopes);
  }
  json limit = seed.contains("rate_limit") ? seed["rate_limit"] : json{{"limit", 5000}, {"remaining", 4999}};
  if (limit.is_object()) {
    int total = limit.value("limit", 5000), remaining = limit.value("remaining", total - 1);
    res.set_header("x-ratelimit-limit", std::to_string(total));
    res.set_header("x-ratelimit-remaining", std::to_string(remaining));
    res.set_header("x-ratelimit-used", std::to_string(total - remaining));
    res.set_header("x-ratelimit-resource", "core");
    res.set_header("x-ratelimit-reset", std::to_string(std::time(nullptr) + 3600));
  }
}

// The one query this fake knows: viewer { repositories(first:, after:, ownerAffiliations:) { nodes { ... }
// pageInfo { ... } } }, read from its text with patterns rather than parsed. Errors come as GitHub gives them:
// status 200 with "errors" and no "data".
void GitHub::graphql(const httplib::Request& req, httplib::Response& res, const std::vector<Visible>& repos) const {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    fail(res, Failure::kBadJSON, "POST graphql", "");
    return;
  }
  if (!body.contains("query") || !body["query"].is_string()) {
    AnswerJSON(res, 200, graphqlError("A query attribute must be specified and must be a string."));
    return;
  }
  const std::string query = body["query"];
  json variables = body.contains("variables") && body["variables"].is_object() ? body["variables"] : json::object();
  static const std::regex kConnection(R"(viewer\s*\{\s*repositories\s*\(([^)]*)\))");
  std::smatch m;
  if (!std::regex_search(query, m, kConnection)) {
    AnswerJSON(res, 200, graphqlError("This fake answers viewer { repositories(...) { ... } } only."));
    return;
  }
  const std::string args = m[1];
  std::smatch a;
  static const std::regex kFirst(R"(\bfirst\s*:\s*(\d{1,6}))");
  if (!std::regex_search(args, a, kFirst)) {
    AnswerJSON(res, 200,
               graphqlError("You must provide a `first` or `last` value to properly paginate the `repositories` "
                            "connection."));
    return;
  }
  const std::size_t first = std::stoul(a[1]);
  if (first > 100) {
    AnswerJSON(res, 200,
               graphqlError("Requesting " + a[1].str() +
                            " records on the `repositories` connection exceeds the `first` limit of 100 records."));
    return;
  }
  // A cursor names the position after the page that gave it.
  std::size_t start = 0;
  static const std::regex kAfter(R"re(\bafter\s*:\s*(?:\$(\w+)|"([^"]*)"))re");
  if (std::regex_search(args, a, kAfter)) {
    json cursor = a[1].matched ? variables.value(a[1].str(), json(nullptr)) : json(a[2].str());
    if (!cursor.is_null()) {
      static const std::regex kCursor(R"(cursor:(\d{1,9}))");
      std::smatch c;
      std::string text = cursor.is_string() ? cursor.get<std::string>() : cursor.dump();
      if (!cursor.is_string() || !std::regex_match(text, c, kCursor)) {
        AnswerJSON(res, 200, graphqlError("`" + text + "` does not appear to be a valid cursor."));
        return;
      }
      start = std::stoul(c[1]);
    }
  }
  std::set<std::string> affiliations = {"OWNER", "COLLABORATOR"};
  static const std::regex kAffiliations(R"(\bownerAffiliations\s*:\s*\[([^\]]*)\])");
  if (std::regex_search(args, a, kAffiliations)) {
    affiliations.clear();
    static const std::regex kWord(R"([A-Z_]+)");
    std::string list = a[1];
    for (std::sregex_iterator w(list.begin(), list.end(), kWord), end; w != end; ++w) affiliations.insert(w->str());
  }
  // Another order than the REST listing's, the latest first: nothing promises that the two agree.
  std::vector<const json*> listed;
  for (auto it = repos.rbegin(); it != repos.rend(); ++it) {
    if (affiliations.contains(it->own ? "OWNER" : "ORGANIZATION_MEMBER")) listed.push_back(it->full);
  }
  auto asked = [&](const char* field) {
    return std::regex_search(query, std::regex(std::string("\\b") + field + "\\b"));
  };
  json nodes = json::array();
  for (std::size_t i = start; i < listed.size() && nodes.size() < first; ++i) {
    json node = json::object();
    if (asked("nameWithOwner")) node["nameWithOwner"] = listed[i]->value("full_name", "");
    if (asked("deleteBranchOnMerge")) node["deleteBranchOnMerge"] = listed[i]->value("delete_branch_on_merge", false);
    nodes.push_back(std::move(node));
  }
  std::size_t end = start + nodes.size();
  json connection = {{"nodes", std::move(nodes)}};
  if (asked("pageInfo")) {
    connection["pageInfo"] = {{"hasNextPage", end < listed.size()},
                              {"endCursor", end == start ? json(nullptr) : json("cursor:" + std::to_string(end))}};
  }
  AnswerJSON(res, 200, {{"data", {{"viewer", {{"repositories", std::move(connection)}}}}}});
}

json GitHub::repoTemplate(const Account& owner, const std::string& name, std::int64_t id) const {
  const std::string& base = core_.BaseURL();
  std::string host = base.substr(base.find("//") + 2);
  std::string host_only = host.substr(0, host.find(':'));
  json r = repo_;
  Rebase(r, {{kFixtureRepo, owner.login + "/" + name},
             {kFixtureOwner, owner.login},
             {"https://api.github.com", base},
             {"https://github.com", base},
             {"git@github.com:", "git@" + host_only + ":"},
             {"git://github.com/", "git://" + host + "/"},
             {"/u/1000?", "/u/" + std::to_string(owner.id) + "?"}});
  r["id"] = id;
  r["name"] = name;
  r["full_name"] = owner.login + "/" + name;
  r["owner"]["id"] = owner.id;
  r["owner"]["type"] = owner.org ? "Organization" : "User";
  r["default_branch"] = "main";
  if (owner.org) {
    r["organization"] = r["owner"];
  } else {
    r.erase("organization");
  }
  return r;
}

json GitHub::hookTemplate(const Repo& repo, std::int64_t id) const {
  json h = hook_;
  std::string url = core_.BaseURL() + "/repos/" + repo.owner + "/" + repo.name + "/hooks/" + std::to_string(id);
  h["id"] = id;
  h["url"] = url;
  h["test_url"] = url + "/test";
  h["ping_url"] = url + "/pings";
  h["deliveries_url"] = url + "/deliveries";
  return h;
}

json GitHub::listItem(const Repo& repo, const Options& options) const {
  if (options.list_full) return repo.full;
  json item = repo.full;
  for (const auto& key : kSingleOnly) {
    // A seeded delete_branch_on_merge is the repository's setting, which GitHub never lists: GraphQL gives it.
    if (!repo.seeded.contains(key) || key == "delete_branch_on_merge") item.erase(key);
  }
  return item;
}

void GitHub::pageHeaders(const httplib::Request& req, httplib::Response& res, Page page, std::size_t total,
                         const Options& options) const {
  int last = std::max<int>(1, static_cast<int>((total + page.size - 1) / page.size));
  auto link = [&](int n, const char* rel) { return pageLink(req, options, n, rel); };
  std::vector<std::string> links;
  if (page.page > 1) links.push_back(link(page.page - 1, "prev"));
  if (page.page < last) {
    links.push_back(link(page.page + 1, "next"));
    links.push_back(link(last, "last"));
  }
  if (page.page > 1) links.push_back(link(1, "first"));
  std::string header;
  for (const auto& l : links) header += (header.empty() ? "" : ", ") + l;
  if (!header.empty()) res.set_header("Link", header);
}

void GitHub::fail(httplib::Response& res, Failure failure, const std::string& op, const std::string& detail) const {
  std::string doc = docFor(op);
  auto basic = [&](int status, const std::string& message, const std::string& doc_url) {
    AnswerJSON(res, status,
               {{"message", message}, {"documentation_url", doc_url}, {"status", std::to_string(status)}});
  };
  switch (failure) {
    case Failure::kNoToken:
      basic(401, op == "POST graphql" ? "This endpoint requires you to be authenticated." : "Requires authentication",
            doc);
      return;
    case Failure::kBadToken:
      basic(401, "Bad credentials", "https://docs.github.com/rest");
      return;
    case Failure::kNotFound:
      basic(404, "Not Found", doc);
      return;
    case Failure::kForbidden:
      basic(403, "You need admin access to the organization before adding a repository to it.", doc);
      return;
    case Failure::kBadJSON:
      basic(400, "Problems parsing JSON", doc);
      return;
    case Failure::kExists:
      AnswerJSON(res, 422,
                 {{"message", "Repository creation failed."},
                  {"errors", json::array({{{"resource", "Repository"},
                                           {"code", "custom"},
                                           {"field", "name"},
                                           {"message", "name already exists on this account"}}})},
                  {"documentation_url", doc},
                  {"status", "422"}});
      return;
    case Failure::kInvalid:
      if (op == "POST hooks") {
        AnswerJSON(res, 422,
                   {{"message", "Validation Failed"},
                    {"errors", json::array({{{"resource", "Hook"}, {"code", "custom"}, {"message", detail}}})},
                    {"documentation_url", doc},
                    {"status", "422"}});
      } else if (detail == "name") {
        AnswerJSON(res, 422,
                   {{"message", "Repository creation failed."},
                    {"errors", json::array({{{"resource", "Repository"}, {"code", "missing_field"}, {"field", "name"}}})},
                    {"documentation_url", doc},
                    {"status", "422"}});
      } else {
        basic(422, detail, doc);
      }
      return;
  }
}

std::string GitHub::applyPatch(json& full, const json& body, const Options&) const {
  static const std::set<std::string> kBools = {
      "delete_branch_on_merge", "private", "has_issues", "has_projects", "has_wiki", "has_discussions",
      "is_template", "allow_squash_merge", "allow_merge_commit", "allow_rebase_merge", "allow_auto_merge",
      "allow_update_branch", "use_squash_pr_title_as_default", "archived", "allow_forking",
      "web_commit_signoff_required"};
  static const std::set<std::string> kTexts = {"description", "homepage", "default_branch", "visibility"};
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    if (kBools.contains(k) && !it->is_boolean()) {
      return "Invalid request.\n\nFor 'properties/" + k + "', " + typeName(*it) + " is not a boolean.";
    }
    if (kTexts.contains(k) && !it->is_string() && !it->is_null()) {
      return "Invalid request.\n\nFor 'properties/" + k + "', " + typeName(*it) + " is not a string.";
    }
  }
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (kBools.contains(it.key()) || kTexts.contains(it.key())) full[it.key()] = *it;
  }
  if (body.contains("private")) full["visibility"] = body["private"].get<bool>() ? "private" : "public";
  if (body.contains("visibility") && body["visibility"].is_string()) {
    full["private"] = body["visibility"] == "private";
  }
  return "";
}

void GitHub::applyCreate(json& full, const json& body) const {
  full["description"] = body.contains("description") && body["description"].is_string() &&
                                !body["description"].get<std::string>().empty()
                            ? body["description"]
                            : json(nullptr);
  bool priv = body.contains("private") && body["private"].is_boolean() && body["private"].get<bool>();
  full["private"] = priv;
  full["visibility"] = priv ? "private" : "public";
  if (body.contains("homepage") && body["homepage"].is_string()) full["homepage"] = body["homepage"];
  for (const char* count : {"size", "stargazers_count", "watchers_count", "forks_count", "open_issues_count", "forks",
                            "open_issues", "watchers", "network_count", "subscribers_count"}) {
    if (full.contains(count)) full[count] = 0;
  }
  full["topics"] = json::array();
  full["permissions"] = {{"admin", true}, {"maintain", true}, {"push", true}, {"triage", true}, {"pull", true}};
}

// As the server answers a creation: the secret is never shown, only that one is set.
std::string GitHub::applyHookCreate(json& hook, const json& body, const std::vector<Hook>& existing) const {
  if (body.contains("name") && body["name"] != "web") return "Name must be 'web'";
  if (!body.contains("config") || !body["config"].is_object()) return "Config must be an object";
  const json& config = body["config"];
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (!it->is_string() && !(it.key() == "insecure_ssl" && it->is_number())) return "Config values must be strings";
  }
  std::string url = config.value("url", "");
  if (url.empty()) return "Config must contain url";
  if (body.contains("events") && !body["events"].is_array()) return "Events must be an array";
  if (body.contains("active") && !body["active"].is_boolean()) return "Active must be a boolean";
  for (const auto& h : existing) {
    if (h.body.contains("config") && h.body["config"].value("url", "") == url) {
      return "Hook already exists on this repository";
    }
  }
  json shown = {{"content_type", config.value("content_type", "form")}, {"insecure_ssl", "0"}, {"url", url}};
  if (config.contains("insecure_ssl")) shown["insecure_ssl"] = config["insecure_ssl"];
  if (!config.value("secret", "").empty()) shown["secret"] = "********";
  hook["type"] = "Repository";
  hook["name"] = "web";
  hook["active"] = body.value("active", true);
  hook["events"] = body.value("events", json::array({"push"}));
  hook["config"] = shown;
  hook["created_at"] = hook["updated_at"] = Now();
  hook["last_response"] = {{"code", nullptr}, {"status", "unused"}, {"message", nullptr}};
  return "";
}

}  // namespace fake_forge
