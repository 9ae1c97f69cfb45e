#include "fake_forge/gitea.h"

#include <cstdio>
#include <set>

namespace fake_forge {

namespace {

// Go's url.QueryEscape, which the server's links are built with.
std::string queryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string goType(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

Gitea::Gitea(Core& core, const std::string& fixtures_dir)
    : GitForge(core, "gitea", "/api/v1", [] {
        Options o;
        o.max_page_size = 50;  // MAX_RESPONSE_ITEMS
        o.version = "1.22.3";
        return o;
      }()),
      repo_(ReadFixture(fixtures_dir, "gitea/repository.json")),
      user_(ReadFixture(fixtures_dir, "gitea/user.json")),
      hook_(ReadFixture(fixtures_dir, "gitea/hook.json")) {
  // ServerVersion of the API; a server may require sign-in for it, and a token it does not know is refused.
  routeOverVisible("GET", "/api/v1/version", "GET version", [this](const auto&, auto& res, const auto&) {
    AnswerJSON(res, 200, {{"version", options().version}});
  });
}

json Gitea::repoTemplate(const Account& owner, const std::string& name, std::int64_t id) const {
  const std::string& base = core_.BaseURL();
  std::string host = base.substr(base.find("//") + 2);
  host = host.substr(0, host.find(':'));
  std::string full = owner.login + "/" + name;
  json u = user_;
  u["id"] = owner.id;
  u["login"] = owner.login;
  u["email"] = owner.org ? "" : owner.login + "@noreply." + host;
  u["avatar_url"] = base + "/avatars/" + std::to_string(owner.id);
  u["html_url"] = base + "/" + owner.login;
  json r = repo_;
  r["id"] = id;
  r["owner"] = u;
  r["name"] = name;
  r["full_name"] = full;
  r["html_url"] = base + "/" + full;
  r["url"] = base + "/api/v1/repos/" + full;
  r["languages_url"] = base + "/api/v1/repos/" + full + "/languages";
  r["ssh_url"] = "git@" + host + ":" + full + ".git";
  r["clone_url"] = base + "/" + full + ".git";
  return r;
}

json Gitea::hookTemplate(const Repo&, std::int64_t id) const {
  json h = hook_;
  h["id"] = id;
  return h;
}

void Gitea::pageHeaders(const httplib::Request& req, httplib::Response& res, Page page, std::size_t total,
                        const Options& options) const {
  res.set_header("X-Total-Count", std::to_string(total));
  res.set_header("Access-Control-Expose-Headers", "X-Total-Count, Link");
  int pages = std::max<int>(1, static_cast<int>((total + page.size - 1) / page.size));
  int current = std::min(page.page, pages);
  std::string base = (options.link_base.empty() ? core_.BaseURL() : options.link_base) + rawPath(req);
  auto link = [&](int n, const char* rel) {
    // The query is encoded again, its names in order, as Go's url.Values does.
    std::multimap<std::string, std::string> params(req.params.begin(), req.params.end());
    params.erase("page");
    params.emplace("page", std::to_string(n));
    std::string q;
    for (const auto& [k, v] : params) q.append(q.empty() ? "?" : "&").append(queryEscape(k)).append("=").append(queryEscape(v));
    return "<" + base + q + ">; rel=\"" + rel + "\"";
  };
  std::vector<std::string> links;
  if (current < pages) links.push_back(link(current + 1, "next"));
  if (current != pages) links.push_back(link(pages, "last"));
  if (current != 1) links.push_back(link(1, "first"));
  if (current > 1) links.push_back(link(current - 1, "prev"));
  std::string header;
  for (const auto& l : links) header += (header.empty() ? "" : ",") + l;
  if (!header.empty()) res.set_header("Link", header);
}

void Gitea::fail(httplib::Response& res, Failure failure, const std::string&, const std::string& detail) const {
  std::string swagger = core_.BaseURL() + "/api/swagger";
  auto error = [&](int status, const std::string& message) {
    AnswerJSON(res, status, {{"message", message}, {"url", swagger}});
  };
  switch (failure) {
    case Failure::kNoToken:
      error(401, "token is required");
      return;
    case Failure::kBadToken:
      error(401, "invalid username, password or token");
      return;
    case Failure::kNotFound:
      AnswerJSON(res, 404, {{"errors", nullptr}, {"message", "The target couldn't be found."}, {"url", swagger}});
      return;
    case Failure::kForbidden:
      error(403, "Given user is not allowed to create repository in organization.");
      return;
    case Failure::kExists:
      error(409, "The repository with the same name already exists.");
      return;
    case Failure::kBadJSON:
      error(422, "invalid character in request body");
      return;
    case Failure::kInvalid:
      error(422, detail == "name" ? "[Name]: Required" : detail);
      return;
  }
}

std::string Gitea::applyPatch(json& full, const json& body, const Options& options) const {
  static const std::set<std::string> kBools = {
      "default_delete_branch_after_merge", "private", "has_issues", "has_wiki", "has_pull_requests", "has_projects",
      "has_releases", "has_packages", "has_actions", "archived", "template", "ignore_whitespace_conflicts",
      "allow_merge_commits", "allow_rebase", "allow_rebase_explicit", "allow_squash_merge",
      "allow_fast_forward_only_merge", "allow_rebase_update", "default_allow_maintainer_edit"};
  static const std::set<std::string> kTexts = {"description", "website", "default_branch", "default_merge_style",
                                               "projects_mode"};
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    bool wrong = (kBools.contains(k) && !it->is_boolean() && !it->is_null()) ||
                 (kTexts.contains(k) && !it->is_string() && !it->is_null());
    if (wrong) {
      return "json: cannot unmarshal " + goType(*it) + " into Go struct field EditRepoOption." + k + " of type " +
             (kBools.contains(k) ? "bool" : "string");
    }
  }
  // The pull-request unit's settings (updateRepoUnits): current servers apply them only when the same update
  // carries "has_pull_requests": true, and answer 200 with them unchanged otherwise.
  static const std::set<std::string> kPullSettings = {
      "default_delete_branch_after_merge", "allow_merge_commits", "allow_rebase", "allow_rebase_explicit",
      "allow_squash_merge", "allow_fast_forward_only_merge", "allow_rebase_update", "default_merge_style",
      "default_allow_maintainer_edit", "ignore_whitespace_conflicts"};
  bool pulls = options.setting_alone_applies ||
               (body.contains("has_pull_requests") && body["has_pull_requests"].is_boolean() &&
                body["has_pull_requests"].get<bool>());
  // Members sent as null leave the setting as it is.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!pulls && kPullSettings.contains(it.key())) continue;
    if ((kBools.contains(it.key()) || kTexts.contains(it.key())) && !it->is_null()) full[it.key()] = *it;
  }
  return "";
}

void Gitea::applyCreate(json& full, const json& body) const {
  auto text = [&](const char* k) {
    return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
  };
  auto flag = [&](const char* k) { return body.contains(k) && body[k].is_boolean() && body[k].get<bool>(); };
  full["description"] = text("description");
  full["private"] = flag("private");
  if (!text("default_branch").empty()) full["default_branch"] = text("default_branch");
  full["empty"] = !flag("auto_init");
  full["size"] = 0;
}

// As the server answers a creation: the config it shows never holds the secret.
std::string Gitea::applyHookCreate(json& hook, const json& body, const std::vector<Hook>&) const {
  static const std::set<std::string> kTypes = {"dingtalk", "discord", "gitea", "gogs", "msteams", "slack",
                                               "telegram", "feishu", "wechatwork", "packagist", "matrix",
                                               "forgejo"};
  if (!body.contains("type") || !body["type"].is_string() || body["type"].get<std::string>().empty()) {
    return "[Type]: Required";
  }
  if (!kTypes.contains(body["type"].get<std::string>())) return "[Type]: In";
  if (!body.contains("config") || !body["config"].is_object()) return "[Config]: Required";
  const json& config = body["config"];
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (!it->is_string()) {
      return "json: cannot unmarshal " + goType(*it) + " into Go struct field CreateHookOption.config of type string";
    }
  }
  if (config.value("url", "").empty()) return "Missing config option: url";
  std::string content_type = config.value("content_type", "");
  if (content_type != "json" && content_type != "form") return "Invalid content type";
  if (body.contains("events") && !body["events"].is_array()) {
    return "json: cannot unmarshal " + goType(body["events"]) + " into Go struct field CreateHookOption.events of type []string";
  }
  if (body.contains("active") && !body["active"].is_boolean()) {
    return "json: cannot unmarshal " + goType(body["active"]) + " into Go struct field CreateHookOption.active of type bool";
  }
  json events = body.value("events", json::array());
  if (events.empty()) events = json::array({"push"});
  hook["type"] = body["type"];
  std::string filter = body.contains("branch_filter") && body["branch_filter"].is_string() ? body["branch_filter"] : "";
  hook["branch_filter"] = filter.empty() ? "*" : filter;
  hook["config"] = {{"content_type", content_type}, {"http_method", config.value("http_method", "post")},
                    {"url", config["url"]}};
  hook["events"] = events;
  hook["authorization_header"] = "";
  hook["active"] = body.value("active", false);  // Gitea's default
  hook["created_at"] = hook["updated_at"] = Now();
  return "";
}

}  // namespace fake_forge
