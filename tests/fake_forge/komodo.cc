#include "fake_forge/komodo.h"

namespace fake_forge {

namespace {

// Komodo Core's own default page size for listings that name no limit.
constexpr int kDefaultPageLimit = 30;

// Komodo's error body: the outermost message, then the causes under it.
json error(const std::string& message) { return {{"error", message}, {"trace", json::array()}}; }

// Each kind: its seed key, the member of an entry that holds its record, its type and plural in request types, and
// the parameter of its Get request.
struct KindWords {
  const char* key;
  const char* record;
  const char* type;
  const char* plural;
  const char* param;
};
constexpr KindWords kKinds[] = {
    {"stacks", "stack", "Stack", "Stacks", "stack"},
    {"builds", "build", "Build", "Builds", "build"},
    {"repos", "repo", "Repo", "Repos", "repo"},
    {"syncs", "sync", "ResourceSync", "ResourceSyncs", "sync"},
    {"procedures", "procedure", "Procedure", "Procedures", "procedure"},
    {"actions", "action", "Action", "Actions", "action"},
};

// Komodo Core answers a resource it does not have, and one the key's user may not read, with status 500 and these.
std::string notFound(const std::string& type, const std::string& wanted) {
  return "Did not find any " + type + " matching " + wanted;
}
std::string readRefused(const std::string& type) {
  return "User does not have required permissions on this " + type + ". Must have at least Read permissions";
}

// A listing's answer: the page that `params` asks for ("limit" 0 is all; no limit is the server's default page).
void answerPage(const json& seed, const json& params, const json& all, const std::string& all_body,
                httplib::Response& res) {
  int limit = seed.value("default_page_limit", kDefaultPageLimit);
  if (params.contains("limit") && params["limit"].is_number_integer()) limit = params["limit"];
  int page = params.contains("page") && params["page"].is_number_integer() ? params["page"].get<int>() : 0;
  if (limit <= 0) {
    res.set_content(all_body, kJSONType);
    return;
  }
  json window = json::array();
  for (std::size_t i = static_cast<std::size_t>(page) * limit;
       i < all.size() && window.size() < static_cast<std::size_t>(limit); ++i) {
    window.push_back(all[i]);
  }
  AnswerJSON(res, 200, window);
}

}  // namespace

Komodo::Komodo(Core& core) : core_(core) {
  core.AddDialect(this);
  core.AddCounter("read GetCoreInfo");
  core.AddCounter("read ListTags");
  for (const auto& k : kKinds) {
    for (const std::string& type : {std::string("List") + k.plural, std::string("ListFull") + k.plural,
                                   std::string("Get") + k.type}) {
      core.AddCounter("read " + type);
    }
  }
  // The read endpoint, also under a path prefix ("/komodo/read"): the request type in the body, or in the path
  // with the parameters as the body.
  core.Route(
      "POST", R"((/.*)?/read)",
      [this](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("type") || !body["type"].is_string()) {
          read("", json(), req, res);
          return;
        }
        read(body["type"], body.value("params", json::object()), req, res);
      },
      [](const httplib::Request& req) {
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("type") || !body["type"].is_string()) return std::string();
        return "read " + body["type"].get<std::string>();
      });
  core.Route(
      "POST", R"((/.*)?/read/([A-Za-z]+))",
      [this](const httplib::Request& req, httplib::Response& res) {
        json params = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
        read(req.matches[2], params.is_object() ? params : json(), req, res);
      },
      [](const httplib::Request& req) {
        std::string path = req.path;
        return "read " + path.substr(path.rfind('/') + 1);
      });
  core.Route(
      "POST", R"((/.*)?/auth)", [this](const httplib::Request& req, httplib::Response& res) { auth(req, res); },
      "auth GetUser");
}

void Komodo::Load(const json& seed) {
  auto state = std::make_shared<State>();
  if (seed.contains("komodo") && seed["komodo"].is_object()) state->seed = seed["komodo"];
  for (const auto& words : kKinds) {
    if (!state->seed.contains(words.key) || !state->seed[words.key].is_array()) state->seed[words.key] = json::array();
    Kind& kind = state->kinds[words.key];
    kind.list = json::array();
    kind.full = json::array();
    const json& entries = state->seed[words.key];
    for (std::size_t i = 0; i < entries.size(); ++i) {
      json item = entries[i].value("list_item", json::object());
      json record = entries[i].value(words.record, json::object());
      // One the key's user may not read is in neither listing.
      bool readable = entries[i].value("readable", true);
      if (readable) kind.list.push_back(item);
      if (readable && entries[i].value("in_full_list", !entries[i].contains("detail_response"))) {
        kind.full.push_back(record);
      }
      kind.bodies.push_back(record.dump());
      for (const char* key : {"id", "name"}) {
        if (item.contains(key) && item[key].is_string()) kind.by_id_or_name.emplace(item[key].get<std::string>(), i);
      }
    }
    kind.list_body = kind.list.dump();
    kind.full_body = kind.full.dump();
  }
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

std::shared_ptr<const Komodo::State> Komodo::authorized(const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<const State> state;
  {
    std::lock_guard lock(mu_);
    state = state_;
  }
  const json& seed = state->seed;
  if ((seed.contains("api_key") && req.get_header_value("X-Api-Key") != seed["api_key"].get<std::string>()) ||
      (seed.contains("api_secret") &&
       req.get_header_value("X-Api-Secret") != seed["api_secret"].get<std::string>())) {
    AnswerJSON(res, 401, error("invalid api key or secret"));
    return nullptr;
  }
  return state;
}

// The auth endpoint: GetUser answers the key's user, as Komodo Core's User record.
void Komodo::auth(const httplib::Request& req, httplib::Response& res) {
  auto state = authorized(req, res);
  if (!state) return;
  const json& seed = state->seed;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("type") || !body["type"].is_string()) {
    AnswerJSON(res, 400, error("failed to parse request body"));
    return;
  }
  if (body["type"] != "GetUser") {
    AnswerJSON(res, 400, error("unknown request type " + body["type"].get<std::string>()));
    return;
  }
  if (seed.contains("user_response")) {
    Answer(seed["user_response"], res);
    return;
  }
  AnswerJSON(res, 200,
             {{"_id", {{"$oid", "6650a1b2c3d4e5f6a7b8c001"}}},
              {"username", seed.value("username", "komodo-admin")},
              {"enabled", true},
              {"admin", true},
              {"super_admin", false},
              {"create_server_permissions", false},
              {"create_build_permissions", false},
              {"config", {{"type", "Service"}, {"data", {{"description", "ostrel"}}}}},
              {"last_update_view", 0},
              {"recents", json::object()},
              {"all", json::object()},
              {"updated_at", 0}});
}

void Komodo::read(const std::string& type, const json& params, const httplib::Request& req, httplib::Response& res) {
  auto state = authorized(req, res);
  if (!state) return;
  const json& seed = state->seed;
  if (type.empty() || !params.is_object()) {
    AnswerJSON(res, 400, error("failed to parse request body"));
    return;
  }
  const int page_limit = seed.value("default_page_limit", kDefaultPageLimit);

  if (type == "ListStacks" && seed.contains("list_response")) {
    Answer(seed["list_response"], res);
    return;
  }
  if (type == "ListFullStacks") {
    if (!seed.value("list_full_stacks", true)) {
      AnswerJSON(res, 400, error("unknown request type " + type));
      return;
    }
    if (seed.contains("full_list_response")) {
      Answer(seed["full_list_response"], res);
      return;
    }
  }
  for (const auto& words : kKinds) {
    const Kind& kind = state->kinds.at(words.key);
    if (type == std::string("List") + words.plural) {
      answerPage(seed, params, kind.list, kind.list_body, res);
      return;
    }
    if (type == std::string("ListFull") + words.plural) {
      answerPage(seed, params, kind.full, kind.full_body, res);
      return;
    }
    if (type == std::string("Get") + words.type) {
      std::string wanted = params.contains(words.param) && params[words.param].is_string()
                               ? params[words.param].get<std::string>()
                               : "";
      auto it = kind.by_id_or_name.find(wanted);
      if (it == kind.by_id_or_name.end()) {
        AnswerJSON(res, 500, error(notFound(words.type, wanted)));
        return;
      }
      const json& entry = seed[words.key][it->second];
      if (entry.contains("detail_response")) {
        Answer(entry["detail_response"], res);
      } else if (!entry.value("readable", true)) {
        AnswerJSON(res, 500, error(readRefused(words.type)));
      } else {
        res.set_content(kind.bodies[it->second], kJSONType);
      }
      return;
    }
  }
  if (type == "GetVersion") {
    if (seed.contains("version_response")) {
      Answer(seed["version_response"], res);
      return;
    }
    AnswerJSON(res, 200, {{"version", seed.value("version", "1.17.5")}});
    return;
  }
  if (type == "ListTags") {
    if (seed.contains("tags_response")) {
      Answer(seed["tags_response"], res);
      return;
    }
    // Komodo's tags: {"_id": {"$oid": ...}, "name", "owner", "color"}; the seed gives them as they are sent.
    AnswerJSON(res, 200, seed.value("tags", json::array()));
    return;
  }
  if (type == "GetCoreInfo") {
    if (seed.contains("core_info_response")) {
      Answer(seed["core_info_response"], res);
      return;
    }
    // A core without a webhook base of its own gives its host; it never gives its webhook secret. The page limit
    // is the one its listings page by.
    AnswerJSON(res, 200,
               {{"title", "Komodo"},
                {"monitoring_interval", "15-sec"},
                {"webhook_base_url", seed.value("webhook_base_url", core_.BaseURL())},
                {"transparent_mode", false},
                {"ui_write_disabled", false},
                {"disable_non_admin_create", false},
                {"disable_confirm_dialog", false},
                {"disable_websocket_reconnect", false},
                {"enable_fancy_toml", false},
                {"timezone", ""},
                {"public_key", ""},
                {"default_pagination_limit", page_limit}});
    return;
  }
  AnswerJSON(res, 400, error("unknown request type " + type));
}

}  // namespace fake_forge
