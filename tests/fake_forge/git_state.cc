/*
 * Plays a git host from memory: it builds accounts, repositories, hooks and planned faults from a
 * seed and serves them over HTTP. Load assembles a fresh State off to the side and swaps it in
 * under mu_, and a handler takes a snapshot of it with state(). A request then passes fault
 * injection, then authentication, and then reads or changes repositories, hooks and page caches
 * under the mutex of that State. Repositories are kept as full JSON records next to a ready-made
 * list entry, so a change has to refresh that entry and clear the cached pages.
 */
#include "fake_forge/git_state.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fake_forge {

namespace {

// Members of a seeded repository that steer the fake and are not copied into its record as they
// stand. "owner" is among them because it may be a plain string; Load puts it back when it is an
// object.
const std::set<std::string> kControlMembers = {"owner", "hooks", "account", "ignores_updates", "_drop"};

// Accepts any JSON value: a non-object, a missing key and a member that is not a string all give
// the fallback, so {"name": 5} counts as having no name.
std::string textOr(const json& j, const char* key, const std::string& fallback = "") {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : fallback;
}

// Removes the member at a dotted path ("owner.login").
void drop(json& j, const std::string& path) {
  // For "owner.login" the first round finds the dot at 5 and steps into "owner"; the second starts
  // at 6, finds no further dot and erases "login" there.
  json* at = &j;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // A path that leads nowhere leaves the record as it is.
    if (!at->is_object() || !at->contains(key)) return;
    if (dot == std::string::npos) {
      at->erase(key);
      return;
    }
    // The key is known to exist by now, so operator[] cannot insert an empty member on the way
    // down.
    at = &(*at)[key];
    start = dot + 1;
  }
}

// The list of paths comes from the seed's own record, while the removal happens in `j`, the
// finished answer. Load calls this after Overlay, so template members can be removed as well as
// seeded ones.
void applyDrops(json& j, const json& seed) {
  if (!seed.is_object() || !seed.contains("_drop") || !seed["_drop"].is_array()) return;
  for (const auto& p : seed["_drop"]) {
    if (p.is_string()) drop(j, p.get<std::string>());
  }
}

// An id given as a string or a fraction counts as absent. Load passes 0 as the fallback and reads
// 0 as "no id", so a seeded id of 0 is replaced by a generated one.
std::int64_t idOr(const json& j, std::int64_t fallback) {
  return j.is_object() && j.contains("id") && j["id"].is_number_integer() ? j["id"].get<std::int64_t>() : fallback;
}

// std::stoi throws on text without a leading number and on overflow, which both end in the
// fallback; "12abc" still reads as 12.
int intParam(const httplib::Request& req, const char* name, int fallback) {
  if (!req.has_param(name)) return fallback;
  try {
    return std::stoi(req.get_param_value(name));
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// Gives the form in which logins and repository names serve as keys, which makes lookups ignore
// case. The cast to unsigned char is needed because std::tolower is undefined for negative char
// values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Ends the process with status 2 when the file is missing, is not valid JSON or is not an object,
// so callers get an object or do not go on. "_source" is taken out so that it cannot show up in
// answers built from the fixture.
json ReadFixture(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns parse exceptions off: bad text yields a discarded value, which the
  // check below catches.
  json j = json::parse(text.str(), nullptr, false);
  if (!in || j.is_discarded() || !j.is_object()) {
    std::cerr << "fake_forge: cannot read the fixture " << path << "\n";
    std::exit(2);
  }
  j.erase("_source");
  return j;
}

// Merges member by member where both sides hold objects and replaces otherwise. {"owner": {"id":
// 1, "login": "a"}} overlaid with {"owner": {"login": "b"}} keeps the id 1 and takes the login
// "b". Arrays are replaced whole, and a null is stored as null and does not remove the member.
void Overlay(json& base, const json& over) {
  for (auto it = over.begin(); it != over.end(); ++it) {
    if (base.is_object() && base.contains(it.key()) && base[it.key()].is_object() && it->is_object()) {
      Overlay(base[it.key()], *it);
    } else {
      base[it.key()] = *it;
    }
  }
}

// Rewrites string values at any depth but leaves object keys alone. The pairs apply in order, so a
// later one also sees the text an earlier one put in.
void Rebase(json& j, const std::vector<std::pair<std::string, std::string>>& replacements) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    for (const auto& [from, to] : replacements) {
      // The search goes on behind the inserted text. With "a" replaced by "aa" it would otherwise
      // find its own output again and never end.
      for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
      }
    }
    j = s;
  } else if (j.is_structured()) {
    for (auto& v : j) Rebase(v, replacements);
  }
}

// Puts the forge under the core's seeds without adding routes. The core keeps the bare pointer, so
// this object must live as long as the core may load a seed. The defaults go into the initial
// state so that options() holds them before the first Load.
GitForge::GitForge(Core& core, std::string seed_key, Options defaults)
    : core_(core), seed_key_(std::move(seed_key)), defaults_(std::move(defaults)) {
  core.AddDialect(this);
  state_->options = defaults_;
}

// Adds the common routes on top of the other constructor. The prefix becomes part of a regular
// expression, so special characters in it act as such. The last argument of a route is its
// counter, and the two ways to create a repository share one.
GitForge::GitForge(Core& core, std::string seed_key, const std::string& prefix, Options defaults)
    : GitForge(core, std::move(seed_key), std::move(defaults)) {
  // The repository of these routes is "owner/name" of their first two groups.
  auto name = [](const httplib::Request& req) { return req.matches[1].str() + "/" + req.matches[2].str(); };
  core.Route("GET", prefix + "/user", [this](const auto& req, auto& res) { currentUser(req, res); }, "GET user");
  core.Route("GET", prefix + "/user/repos", [this](const auto& req, auto& res) { listRepos(req, res); },
             "GET repos");
  // An empty organisation stands for the caller's own account.
  core.Route("POST", prefix + "/user/repos", [this](const auto& req, auto& res) { createRepo(req, res, ""); },
             "POST repos");
  core.Route("POST", prefix + R"(/orgs/([^/]+)/repos)",
             [this](const auto& req, auto& res) { createRepo(req, res, req.matches[1]); }, "POST repos");
  // A repository name may hold a further "/" once its path has been decoded.
  core.Route("GET", prefix + R"(/repos/([^/]+)/(.+)/hooks)",
             [this, name](const auto& req, auto& res) { listHooks(req, res, name(req)); }, "GET hooks");
  core.Route("POST", prefix + R"(/repos/([^/]+)/(.+)/hooks)",
             [this, name](const auto& req, auto& res) { createHook(req, res, name(req)); }, "POST hooks");
  // The greedy second group splits at the last "/hooks/": "/repos/o/a/b/hooks/7" gives the name
  // "o/a/b" and the id "7".
  core.Route("DELETE", prefix + R"(/repos/([^/]+)/(.+)/hooks/([^/]+))",
             [this, name](const auto& req, auto& res) { deleteHook(req, res, name(req), req.matches[3]); },
             "DELETE hook");
  core.Route("PATCH", prefix + R"(/repos/([^/]+)/(.+))",
             [this, name](const auto& req, auto& res) { patchRepo(req, res, name(req)); }, "PATCH repo");
  // This pattern also matches a path ending in "/hooks" and would then take "n/hooks" for the
  // name, so it is added after the hook routes.
  core.Route("GET", prefix + R"(/repos/([^/]+)/(.+))",
             [this, name](const auto& req, auto& res) { getRepo(req, res, name(req)); }, "GET repo");
}

// Starts from the defaults and an empty State, so nothing created by earlier requests survives,
// nor do fault counts or cached pages. A seed without this forge's key resets it to an empty host.
void GitForge::Load(const json& whole) {
  auto st = std::make_shared<State>();
  st->options = defaults_;
  json seed = whole.contains(seed_key_) && whole[seed_key_].is_object() ? whole[seed_key_] : json::object();
  Options& o = st->options;
  o.default_page_size = seed.value("default_page_size", o.default_page_size);
  o.max_page_size = seed.value("max_page_size", o.max_page_size);
  o.link_base = textOr(seed, "link_base");
  o.clone_root = textOr(seed, "clone_root");
  o.list_full = seed.value("list_full", false);
  o.setting_alone_applies = seed.value("setting_alone_applies", false);
  o.version = textOr(seed, "version", o.version);
  o.paging_headers = textOr(seed, "paging_headers", o.paging_headers);
  o.count_limit = seed.value("count_limit", o.count_limit);

  // A missing member, or one that is not an array, counts as an empty list, so the loops below
  // need no checks of their own.
  auto list = [&](const char* key) { return seed.contains(key) && seed[key].is_array() ? seed[key] : json::array(); };
  json users = list("users"), orgs = list("orgs"), repos = list("repos"), faults = list("faults");

  // Ids the seed gives are kept; the others follow the largest of them.
  std::int64_t max_account = 0, max_repo = o.first_repo_id - 1, max_hook = o.first_hook_id - 1;
  // Users and organisations draw from one sequence of ids: with seeded ids 3 and 7 among them, the
  // next generated one is 8.
  for (const auto* group : {&users, &orgs}) {
    for (const auto& a : *group) max_account = std::max(max_account, idOr(a, 0));
  }
  // The seeded ids have to be known in full before one is generated, or a generated id could
  // collide with one further down the list. With first_repo_id 100, seeded ids 5 and 250 lead to
  // 251 next, and no seeded ids lead to 100.
  for (const auto& r : repos) {
    max_repo = std::max(max_repo, idOr(r, 0));
    if (r.is_object() && r.contains("hooks") && r["hooks"].is_array()) {
      for (const auto& h : r["hooks"]) max_hook = std::max(max_hook, idOr(h, 0));
    }
  }
  std::int64_t next_account = max_account + 1;
  // Finds or creates an account by its lower-case login. For a login already present the id and
  // the `org` flag passed in are ignored, and the sequence moves on only when a new account took a
  // generated id.
  auto addAccount = [&](const std::string& login, bool org, std::int64_t id) -> Account& {
    auto [it, added] = st->accounts.try_emplace(Lower(login), Account{login, id ? id : next_account, org});
    if (added && !id) ++next_account;
    return it->second;
  };
  for (const auto& u : users) {
    std::string login = textOr(u, "login");
    if (login.empty()) continue;
    // A login listed twice keeps its first id but the last record.
    addAccount(login, false, idOr(u, 0)).seed = u;
    // Tokens lead to the lower-case login, the form in which authenticate hands the caller to the
    // other methods. A token given to two users belongs to the later one.
    if (u.contains("token") && u["token"].is_string()) st->tokens[u["token"]] = Lower(login);
    if (u.contains("tokens") && u["tokens"].is_array()) {
      for (const auto& t : u["tokens"]) {
        if (t.is_string()) st->tokens[t] = Lower(login);
      }
    }
  }
  for (const auto& g : orgs) {
    std::string login = textOr(g, "login");
    if (login.empty()) continue;
    addAccount(login, true, idOr(g, 0));
    if (g.contains("members") && g["members"].is_array()) {
      for (const auto& m : g["members"]) {
        // The index runs from member to organisations because visible and memberOf start from the
        // user. A member need not be listed among the users.
        if (m.is_string()) st->orgs_of[Lower(m)].insert(Lower(login));
      }
    }
  }

  st->next_repo_id = max_repo + 1;
  st->next_hook_id = max_hook + 1;
  for (const auto& r : repos) {
    if (!r.is_object()) continue;
    std::string full_name = textOr(r, "full_name");
    // Splits at the first "/", so "a/b/c" gives the owner "a" and the name "b/c". A repository in
    // a subgroup therefore has to name its owner in "account" or "owner".
    std::string head = full_name.substr(0, full_name.find('/'));
    std::string tail = full_name.find('/') == std::string::npos ? "" : full_name.substr(full_name.find('/') + 1);
    // The owner is the first of these that is not empty: "account", "owner" as a string, the login
    // in an "owner" object, the head of "full_name".
    std::string login = textOr(r, "account");
    if (login.empty()) login = textOr(r, "owner");
    if (login.empty() && r.contains("owner")) login = textOr(r["owner"], "login");
    if (login.empty()) login = head;
    std::string name = textOr(r, "name");
    if (name.empty()) name = tail;
    if (login.empty() || name.empty()) continue;
    // An owner with a "/" in its path is a subgroup.
    const Account& owner = addAccount(login, login.find('/') != std::string::npos, 0);

    auto repo = std::make_unique<Repo>();
    repo->account = Lower(owner.login);
    repo->owner = owner.login;
    repo->name = name;
    repo->ignores_updates = r.value("ignores_updates", false);
    std::int64_t id = idOr(r, 0) ? idOr(r, 0) : st->next_repo_id++;
    repo->full = repoTemplate(owner, name, id);
    json members = json::object();
    for (auto it = r.begin(); it != r.end(); ++it) {
      // `seeded` notes the name of every member given, control members included; the record
      // receives the others.
      repo->seeded.insert(it.key());
      if (!kControlMembers.contains(it.key())) members[it.key()] = *it;
    }
    // An object here refines the template's owner, while a plain string has done its work by
    // naming the account above.
    if (r.contains("owner") && r["owner"].is_object()) members["owner"] = r["owner"];
    // The order matters: the template is already in place, the seed's values go over it, and the
    // drops come last so that nothing can bring a dropped member back.
    Overlay(repo->full, members);
    applyDrops(repo->full, r);
    if (r.contains("hooks") && r["hooks"].is_array()) {
      for (const auto& h : r["hooks"]) {
        // seedHook may turn an entry into something that is not an object, and such an entry is
        // left out.
        json given = seedHook(h);
        if (!given.is_object()) continue;
        std::int64_t hook_id = idOr(given, 0) ? idOr(given, 0) : st->next_hook_id++;
        json body = hookTemplate(*repo, hook_id);
        json members = given;
        // Without this the "_drop" list itself would land in the hook's body; `given` keeps it for
        // applyDrops.
        members.erase("_drop");
        Overlay(body, members);
        applyDrops(body, given);
        repo->hooks.push_back({hook_id, std::move(body)});
      }
    }
    // The list entry is a serialised copy, so it can be made only once the record is complete.
    encode(*repo, o);
    std::string key = Lower(repo->owner + "/" + repo->name);
    if (st->by_key.contains(key)) continue;  // the first of two alike wins
    // by_key points into the Repo that `repos` owns. The Repo sits behind a unique_ptr, so the
    // pointer stays good when the vector grows.
    st->by_key[key] = repo.get();
    st->repos.push_back(std::move(repo));
  }

  for (const auto& f : faults) {
    if (!f.is_object()) continue;
    Fault fault;
    fault.method = textOr(f, "method");
    fault.repo = Lower(textOr(f, "repo"));
    fault.op = textOr(f, "op");
    if (f.contains("path") && f["path"].is_string()) fault.path.emplace(f["path"].get<std::string>());
    if (f.contains("target") && f["target"].is_string()) fault.target.emplace(f["target"].get<std::string>());
    // A negative count means no limit; 0 makes a fault that never fires.
    fault.times = f.value("times", -1);
    fault.answer = f.value("answer", json::object());
    st->faults.push_back(std::move(fault));
  }
  // Runs parallel to `faults`: the same index counts how often that fault has fired.
  st->fault_used.assign(st->faults.size(), 0);

  // The lock covers just the swap. Requests that already hold the old State finish on it, and it
  // goes away with the last of them.
  std::lock_guard lock(mu_);
  state_ = std::move(st);
}

// Has to follow a change to repo.full, as in createRepo and patchRepo, or lists would go on
// showing the old record.
void GitForge::encode(Repo& repo, const Options& options) const { repo.list_item = listItem(repo, options).dump(); }

// A handler takes this once and keeps the pointer for the whole request, so that a Load in between
// cannot mix two seeds. mu_ guards just the pointer; what changes inside the State is guarded by
// its own mutex.
std::shared_ptr<GitForge::State> GitForge::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Works on the target as sent because httplib decodes req.path, and a "%2F" in a name would come
// out of a link as a real "/".
std::string GitForge::rawPath(const httplib::Request& req) { return req.target.substr(0, req.target.find('?')); }

// Repeats the request's query with a new page number and leaves the other parameters in order and
// undecoded. "?page=2&limit=50" with n = 3 becomes "?page=3&limit=50"; without a page parameter,
// "page=3" is added at the end.
std::string GitForge::pageLink(const httplib::Request& req, const Options& options, int n, const char* rel) const {
  std::string base = (options.link_base.empty() ? core_.BaseURL() : options.link_base) + rawPath(req);
  std::string q;
  bool replaced = false;
  for (const auto& [k, v] : rawQuery(req)) {
    q += q.empty() ? "?" : "&";
    if (k == "page") {
      q += "page=" + std::to_string(n);
      replaced = true;
    } else {
      q += k + "=" + v;
    }
  }
  if (!replaced) q += std::string(q.empty() ? "?" : "&") + "page=" + std::to_string(n);
  return "<" + base + q + ">; rel=\"" + rel + "\"";
}

// Splits without decoding, so that pageLink can send the values back as they came. "?a=1&&b" gives
// ("a", "1") and ("b", ""): empty parts are skipped, and a name without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> GitForge::rawQuery(const httplib::Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t q = req.target.find('?');
  if (q == std::string::npos) return out;
  std::string query = req.target.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      out.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Answers with the first fault in seed order whose given selectors all match, and returns true
// when `res` is filled and the handler must stop. Routes without a repository pass "", so a fault
// that names one cannot match there. It locks st.mu itself, which is why handlers call it before
// taking that lock.
bool GitForge::injected(State& st, const httplib::Request& req, httplib::Response& res, const std::string& op,
                        const std::string& repo) const {
  for (std::size_t i = 0; i < st.faults.size(); ++i) {
    const Fault& f = st.faults[i];
    if (!f.method.empty() && f.method != req.method) continue;
    if (!f.op.empty() && f.op != op) continue;
    if (!f.repo.empty() && f.repo != Lower(repo)) continue;
    // `path` must match the whole decoded path, while `target` may match anywhere in the raw path
    // and query.
    if (f.path && !std::regex_match(req.path, *f.path)) continue;
    if (f.target && !std::regex_search(req.target, *f.target)) continue;
    {
      // Check and count happen under one lock, so two requests at once cannot both take the last
      // use. With times = 2 the fault fires at counts 0 and 1; after that the loop moves on and a
      // later fault may match.
      std::lock_guard lock(st.mu);
      if (f.times >= 0 && st.fault_used[i] >= f.times) continue;
      ++st.fault_used[i];
    }
    // A rate limit is worked out per answer because its reset time depends on the clock, which a
    // canned header could not follow.
    if (f.answer.contains("rate_limit") && f.answer["rate_limit"].is_object()) {
      const json& limit = f.answer["rate_limit"];
      rateLimited(res, limit.value("reset_in", 60), limit.value("retry_after", true));
    } else {
      Answer(f.answer, res);
    }
    return true;
  }
  return false;
}

// Retry-After is a span in seconds while x-ratelimit-reset is a point in Unix time: with reset_in
// 60 at time 1000 they are 60 and 1060.
void GitForge::rateLimited(httplib::Response& res, int reset_in, bool retry_after) const {
  if (retry_after) res.set_header("Retry-After", std::to_string(reset_in));
  res.set_header("x-ratelimit-limit", "5000");
  res.set_header("x-ratelimit-remaining", "0");
  res.set_header("x-ratelimit-used", "5000");
  res.set_header("x-ratelimit-reset", std::to_string(std::time(nullptr) + reset_in));
  AnswerJSON(res, 429, {{"message", "API rate limit exceeded"}});
}

// Takes "token X" and "Bearer X" with the scheme in any case. Another scheme, such as Basic,
// counts as no token at all, so authenticate reports kNoToken for it and not kBadToken.
std::optional<std::string> GitForge::presentedToken(const httplib::Request& req) const {
  std::string header = req.get_header_value("Authorization");
  std::size_t space = header.find(' ');
  std::string scheme = Lower(header.substr(0, space));
  std::string token = space == std::string::npos ? "" : header.substr(space + 1);
  while (!token.empty() && token.front() == ' ') token.erase(0, 1);
  if (header.empty() || (scheme != "token" && scheme != "bearer") || token.empty()) return std::nullopt;
  return token;
}

// Returns the caller's lower-case login, or "" once the failure has been written to `res`. The
// empty string is free for this because Load skips users without a login.
std::string GitForge::authenticate(const State& st, const httplib::Request& req, httplib::Response& res,
                                   const std::string& op) const {
  auto token = presentedToken(req);
  if (!token) {
    fail(res, Failure::kNoToken, op, "");
    return "";
  }
  auto it = st.tokens.find(*token);
  if (it == st.tokens.end()) {
    fail(res, Failure::kBadToken, op, "");
    return "";
  }
  return it->second;
}

// A size that is missing, unreadable or below 1 becomes the default, and then the maximum applies:
// with a maximum of 50, a request for 100 gets 50. The page is at least 1, which keeps the (page -
// 1) * size of the callers from going negative.
GitForge::Page GitForge::pageOf(const httplib::Request& req, const Options& options) const {
  Page p;
  p.size = intParam(req, pageSizeParam(), 0);
  if (p.size < 1) p.size = options.default_page_size;
  p.size = std::min(p.size, options.max_page_size);
  p.page = std::max(1, intParam(req, "page", 1));
  return p;
}

// `user` has to be the lower-case login, as the accounts are compared as keys.
bool GitForge::visible(const State& st, const std::string& user, const Repo& repo) {
  if (repo.account == user) return true;
  auto it = st.orgs_of.find(user);
  if (it == st.orgs_of.end()) return false;
  // A member of a group sees what its subgroups hold.
  for (const auto& org : it->second) {
    // The added "/" keeps a member of "team" from seeing what "team2" holds.
    if (repo.account == org || repo.account.starts_with(org + "/")) return true;
  }
  return false;
}

// Puts the fault check and authentication in front of `answer`, which then runs without the
// State's mutex and may call lookups that take it, such as repoNameByID. `op` serves both as the
// name faults select by and as the counter.
void GitForge::routeAsCaller(const std::string& method, const std::string& pattern, const std::string& op,
                             CallerAnswer answer) {
  core_.Route(
      method, pattern,
      [this, op, answer = std::move(answer)](const httplib::Request& req, httplib::Response& res) {
        auto st = state();
        if (injected(*st, req, res, op, "")) return;
        std::string user = authenticate(*st, req, res, op);
        if (user.empty()) return;
        answer(req, res, user);
      },
      op);
}

// Returns a copy, since the snapshot it was read from is released on return.
std::optional<GitForge::Account> GitForge::accountByKey(const std::string& key) const {
  auto st = state();
  auto it = st->accounts.find(Lower(key));
  if (it == st->accounts.end()) return std::nullopt;
  return it->second;
}

std::optional<GitForge::Account> GitForge::accountByID(std::int64_t id) const {
  auto st = state();
  for (const auto& [key, a] : st->accounts) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

// Membership reaches down and not up: a member of "team" also belongs to "team/sub", but not the
// other way round. Both names may come in any case.
bool GitForge::memberOf(const std::string& user, const std::string& org) const {
  auto st = state();
  auto it = st->orgs_of.find(Lower(user));
  if (it == st->orgs_of.end()) return false;
  std::string key = Lower(org);
  for (const auto& o : it->second) {
    if (key == o || key.starts_with(o + "/")) return true;
  }
  return false;
}

// Compares the id in the record itself, which a seed may have set or dropped. The lock is needed
// because patchRepo can replace that record meanwhile.
std::optional<std::string> GitForge::repoNameByID(std::int64_t id) const {
  auto st = state();
  std::lock_guard lock(st->mu);
  for (const auto& r : st->repos) {
    if (r->full.contains("id") && r->full["id"] == id) return r->owner + "/" + r->name;
  }
  return std::nullopt;
}

// Like routeAsCaller, but `answer` runs with the State's mutex held, because it receives pointers
// into the live records. It must not keep them past the call, nor call repoNameByID, which takes
// the same mutex.
void GitForge::routeOverVisible(const std::string& method, const std::string& pattern, const std::string& op,
                                VisibleAnswer answer) {
  core_.Route(
      method, pattern,
      [this, op, answer = std::move(answer)](const httplib::Request& req, httplib::Response& res) {
        auto st = state();
        if (injected(*st, req, res, op, "")) return;
        std::string user = authenticate(*st, req, res, op);
        if (user.empty()) return;
        std::lock_guard lock(st->mu);
        std::vector<Visible> repos;
        for (const auto& r : st->repos) {
          if (visible(*st, user, *r)) repos.push_back({&r->full, r->account == user});
        }
        answer(req, res, repos);
      },
      op);
}

// Serves pages from a cache keyed by user, page and size, as what a user sees depends on who asks.
// createRepo and patchRepo empty it.
void GitForge::listRepos(const httplib::Request& req, httplib::Response& res) {
  const std::string op = "GET repos";
  auto st = state();
  if (injected(*st, req, res, op, "")) return;
  std::string user = authenticate(*st, req, res, op);
  if (user.empty()) return;
  Page page = pageOf(req, st->options);
  // Shared ownership lets the text be sent after the lock is released, even if another request
  // clears the cache meanwhile.
  std::shared_ptr<const std::string> body;
  std::size_t total = 0;
  {
    std::lock_guard lock(st->mu);
    auto key = std::make_tuple(user, page.page, page.size);
    auto it = st->pages.find(key);
    if (it == st->pages.end()) {
      std::string out = "[";
      // Page 3 of size 50 gives first = 100, so the entries at 100 to 149 are taken.
      std::size_t first = static_cast<std::size_t>(page.page - 1) * page.size, seen = 0, taken = 0;
      for (const auto& r : st->repos) {
        if (!visible(*st, user, *r)) continue;
        // The loop does not stop at a full page: `seen` has to count every visible repository,
        // because it becomes the total for the page headers.
        if (seen++ < first || taken >= static_cast<std::size_t>(page.size)) continue;
        if (taken++) out += ',';
        out += r->list_item;
      }
      out += ']';
      it = st->pages.emplace(key, std::make_pair(std::make_shared<const std::string>(std::move(out)), seen)).first;
    }
    body = it->second.first;
    total = it->second.second;
  }
  pageHeaders(req, res, page, total, st->options);
  res.status = 200;
  res.set_content(*body, kJSONType);
}

// Builds the page afresh on each request. An unknown group, a plain user account and a group the
// caller is not in all give the same kNotFound, so the answer does not tell them apart.
void GitForge::listOrgRepos(const httplib::Request& req, httplib::Response& res, const std::string& org, bool nested,
                            const std::string& op) {
  auto st = state();
  if (injected(*st, req, res, op, "")) return;
  std::string user = authenticate(*st, req, res, op);
  if (user.empty()) return;
  std::optional<Account> group = accountByKey(org);
  // Falls back to a numeric id when no login matches, so a login made of digits wins over an id.
  // At most 17 digits get through, which std::stoll always has room for.
  if (!group && !org.empty() && org.find_first_not_of("0123456789") == std::string::npos && org.size() < 18) {
    group = accountByID(std::stoll(org));
  }
  if (!group || !group->org || !memberOf(user, group->login)) {
    fail(res, Failure::kNotFound, op, "");
    return;
  }
  std::string key = Lower(group->login);
  Page page = pageOf(req, st->options);
  std::string out = "[";
  std::size_t first = static_cast<std::size_t>(page.page - 1) * page.size, seen = 0, taken = 0;
  {
    std::lock_guard lock(st->mu);
    for (const auto& r : st->repos) {
      // With `nested`, "team" also takes in "team/sub"; otherwise the account must be the group
      // itself.
      bool owned = r->account == key || (nested && r->account.starts_with(key + "/"));
      if (!owned || !visible(*st, user, *r)) continue;
      if (seen++ < first || taken >= static_cast<std::size_t>(page.size)) continue;
      if (taken++) out += ',';
      out += r->list_item;
    }
  }
  out += ']';
  pageHeaders(req, res, page, seen, st->options);
  res.status = 200;
  res.set_content(out, kJSONType);
}

// Creates under the caller when `org` is empty. The body and the account are checked before the
// lock; the test for an existing name needs it.
void GitForge::createRepo(const httplib::Request& req, httplib::Response& res, const std::string& org) {
  const std::string op = "POST repos";
  auto st = state();
  if (injected(*st, req, res, op, "")) return;
  std::string user = authenticate(*st, req, res, op);
  if (user.empty()) return;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    fail(res, Failure::kBadJSON, op, "");
    return;
  }
  std::string name = createdName(body);
  if (name.empty()) {
    fail(res, Failure::kInvalid, op, "name");
    return;
  }
  std::string account = user;
  if (!org.empty()) {
    account = Lower(org);
    auto it = st->accounts.find(account);
    if (it == st->accounts.end() || !it->second.org) {
      fail(res, Failure::kNotFound, op, "");
      return;
    }
    // An organisation that exists but does not have the caller as a member is refused with
    // kForbidden, where listOrgRepos says kNotFound.
    if (!memberOf(user, account)) {
      fail(res, Failure::kForbidden, op, "");
      return;
    }
  }
  // Cannot throw: a token leads to an account Load has added, and an organisation was looked up
  // just above. Accounts do not change once a State is in use, so they are read without the lock.
  const Account& owner = st->accounts.at(account);
  std::string encoded;
  {
    std::lock_guard lock(st->mu);
    std::string key = Lower(owner.login + "/" + name);
    // The check shares a lock with the insertion below, so of two equal requests at once just one
    // succeeds. The id is drawn after it, and a refused request uses none up.
    if (st->by_key.contains(key)) {
      fail(res, Failure::kExists, op, "");
      return;
    }
    auto repo = std::make_unique<Repo>();
    repo->account = account;
    repo->owner = owner.login;
    repo->name = name;
    repo->full = repoTemplate(owner, name, st->next_repo_id++);
    applyCreate(repo->full, body);
    // Comes before the encoding so that the list entry and the answer both carry the clone path.
    if (!st->options.clone_root.empty()) {
      setClonePath(repo->full, st->options.clone_root + "/" + owner.login + "/" + name + ".git");
    }
    encode(*repo, st->options);
    encoded = repo->full.dump();
    st->by_key[key] = repo.get();
    st->repos.push_back(std::move(repo));
    // A new repository changes the totals and maybe the entries of pages already built.
    st->pages.clear();
  }
  res.status = 201;
  res.set_content(encoded, kJSONType);
}

// The common start of the routes for one repository: faults first, with the repository's name to
// select by, then the token. An empty result means that `res` already holds the answer.
std::string GitForge::caller(State& st, const httplib::Request& req, httplib::Response& res, const std::string& op,
                             const std::string& full_name) const {
  if (injected(st, req, res, op, full_name)) return "";
  return authenticate(st, req, res, op);
}

// To be called with st.mu held, and the pointer is to be used only while it is. A repository the
// caller may not see gives the same kNotFound as one that does not exist.
GitForge::Repo* GitForge::visibleRepo(State& st, const std::string& user, const std::string& full_name,
                                      httplib::Response& res, const std::string& op) const {
  auto it = st.by_key.find(Lower(full_name));
  if (it == st.by_key.end() || !visible(st, user, *it->second)) {
    fail(res, Failure::kNotFound, op, "");
    return nullptr;
  }
  return it->second;
}

void GitForge::listHooks(const httplib::Request& req, httplib::Response& res, const std::string& full_name) {
  const std::string op = "GET hooks";
  auto st = state();
  std::string user = caller(*st, req, res, op, full_name);
  if (user.empty()) return;
  Page page = pageOf(req, st->options);
  std::shared_ptr<const std::string> body;
  std::size_t total = 0;
  {
    std::lock_guard lock(st->mu);
    Repo* found = visibleRepo(*st, user, full_name, res, op);
    if (found == nullptr) return;
    Repo& repo = *found;
    total = repo.hooks.size();
    // operator[] adds an empty entry for a page not asked for before, and the block below fills
    // it. A page past the end is kept as "[]".
    auto& cached = repo.hook_pages[{page.page, page.size}];
    if (!cached) {
      json out = json::array();
      std::size_t first = static_cast<std::size_t>(page.page - 1) * page.size;
      for (std::size_t i = first; i < repo.hooks.size() && out.size() < static_cast<std::size_t>(page.size); ++i) {
        out.push_back(repo.hooks[i].body);
      }
      cached = std::make_shared<const std::string>(out.dump());
    }
    body = cached;
  }
  pageHeaders(req, res, page, total, st->options);
  res.status = 200;
  res.set_content(*body, kJSONType);
}

// The current time in UTC, to the second. gmtime_r writes to a local buffer, so requests on
// several threads do not share one.
std::string GitForge::Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The repository is looked up before the body is judged, so malformed JSON sent to an unknown
// repository gives kNotFound and not kBadJSON.
void GitForge::createHook(const httplib::Request& req, httplib::Response& res, const std::string& full_name) {
  const std::string op = "POST hooks";
  auto st = state();
  std::string user = caller(*st, req, res, op, full_name);
  if (user.empty()) return;
  json body = json::parse(req.body, nullptr, false);
  std::string encoded;
  {
    std::lock_guard lock(st->mu);
    Repo* found = visibleRepo(*st, user, full_name, res, op);
    if (found == nullptr) return;
    if (body.is_discarded() || !body.is_object()) {
      fail(res, Failure::kBadJSON, op, "");
      return;
    }
    Repo& repo = *found;
    // The id is only tried here and used up when the hook is stored. If the next id is 12 and the
    // request is refused, the following hook still gets 12.
    json hook = hookTemplate(repo, st->next_hook_id);
    if (std::string error = applyHookCreate(hook, body, repo.hooks); !error.empty()) {
      fail(res, Failure::kInvalid, op, error);
      return;
    }
    repo.hooks.push_back({st->next_hook_id++, hook});
    repo.hook_pages.clear();
    encoded = hook.dump();
  }
  res.status = 201;
  res.set_content(encoded, kJSONType);
}

void GitForge::deleteHook(const httplib::Request& req, httplib::Response& res, const std::string& full_name,
                          const std::string& id_text) {
  const std::string op = "DELETE hook";
  auto st = state();
  std::string user = caller(*st, req, res, op, full_name);
  if (user.empty()) return;
  char* end = nullptr;
  long long id = std::strtoll(id_text.c_str(), &end, 10);
  // The whole text must be a number: "7x" stops at the "x" and ends in kNotFound, like an id that
  // no hook has.
  bool numeric = !id_text.empty() && end && *end == '\0';
  std::lock_guard lock(st->mu);
  Repo* found = visibleRepo(*st, user, full_name, res, op);
  if (found == nullptr) return;
  Repo& repo = *found;
  auto hook = std::find_if(repo.hooks.begin(), repo.hooks.end(), [&](const Hook& h) { return numeric && h.id == id; });
  if (hook == repo.hooks.end()) {
    fail(res, Failure::kNotFound, op, "");
    return;
  }
  repo.hooks.erase(hook);
  // The hooks behind the removed one move up, so cached pages no longer hold the right entries.
  repo.hook_pages.clear();
  res.status = 204;
}

void GitForge::currentUser(const httplib::Request& req, httplib::Response& res) {
  const std::string op = "GET user";
  auto st = state();
  if (injected(*st, req, res, op, "")) return;
  std::string user = authenticate(*st, req, res, op);
  if (user.empty()) return;
  const Account& a = st->accounts.at(user);
  userHeaders(a, res);
  AnswerJSON(res, 200, userRecord(a));
}

GitForge::Options GitForge::options() const { return state()->options; }

void GitForge::getRepo(const httplib::Request& req, httplib::Response& res, const std::string& full_name) {
  const std::string op = "GET repo";
  auto st = state();
  std::string user = caller(*st, req, res, op, full_name);
  if (user.empty()) return;
  std::string encoded;
  {
    std::lock_guard lock(st->mu);
    Repo* found = visibleRepo(*st, user, full_name, res, op);
    if (found == nullptr) return;
    // Serialised under the lock, as patchRepo may replace the record; sending the text needs no
    // lock.
    encoded = found->full.dump();
  }
  res.status = 200;
  res.set_content(encoded, kJSONType);
}

// `op` is a parameter so that a route with another name can share this handler and still have
// faults and failures go by its own name.
void GitForge::patchRepo(const httplib::Request& req, httplib::Response& res, const std::string& full_name,
                         const std::string& op) {
  auto st = state();
  std::string user = caller(*st, req, res, op, full_name);
  if (user.empty()) return;
  json body = json::parse(req.body, nullptr, false);
  std::string encoded;
  {
    std::lock_guard lock(st->mu);
    Repo* found = visibleRepo(*st, user, full_name, res, op);
    if (found == nullptr) return;
    if (body.is_discarded() || !body.is_object()) {
      fail(res, Failure::kBadJSON, op, "");
      return;
    }
    Repo& repo = *found;
    // The patch works on a copy, so one that fails halfway leaves the stored record untouched.
    json changed = repo.full;
    if (std::string error = applyPatch(changed, body, st->options); !error.empty()) {
      fail(res, Failure::kInvalid, op, error);
      return;
    }
    // A repository that ignores updates still checks the patch and answers 200, but with its old
    // record: the client sees success without a change.
    if (!repo.ignores_updates) repo.full = std::move(changed);
    encode(repo, st->options);
    encoded = repo.full.dump();
    // Cached pages hold copies of the list entry just rebuilt and would go on showing the old one.
    st->pages.clear();
  }
  res.status = 200;
  res.set_content(encoded, kJSONType);
}

}  // namespace fake_forge
