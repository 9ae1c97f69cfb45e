#include "fake_forge/komodo.h"

namespace fake_forge {

namespace {

// Komodo Core's own default page size for listings that name no limit.
constexpr int kDefaultPageLimit = 30;

// Komodo's error body: the outermost message, then the causes under it.
json error(const std::string& message) { return {{"error", message}, {"trace", json::array()}}; }

// The request types whose requests are counted, each under "read <type>".
constexpr const char* kCountedTypes[] = {"ListStacks", "ListFullStacks", "GetStack", "GetCoreInfo", "ListTags"};

// Komodo Core answers a stack it does not have, and one the key's user may not read, with status 500 and these.
std::string notFound(const std::string& wanted) { return "Did not find any Stack matching " + wanted; }
constexpr const char* kReadRefused =
    "User does not have required permissions on this Stack. Must have at least Read permissions";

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
  for (const char* type : kCountedTypes) core.AddCounter(std::string("read ") + type);
  // The read endpoint, also under a path prefix ("/komodo/read").
  core.Route(
      "POST", R"((/.*)?/read)", [this](const httplib::Request& req, httplib::Response& res) { read(req, res); },
      [](const httplib::Request& req) {
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("type") || !body["type"].is_string()) return std::string();
        return "read " + body["type"].get<std::string>();
      });
  core.Route(
      "POST", R"((/.*)?/auth)", [this](const httplib::Request& req, httplib::Response& res) { auth(req, res); },
      "auth GetUser");
}

void Komodo::Load(const json& seed) {
  auto state = std::make_shared<State>();
  if (seed.contains("komodo") && seed["komodo"].is_object()) state->seed = seed["komodo"];
  if (!state->seed.contains("stacks") || !state->seed["stacks"].is_array()) state->seed["stacks"] = json::array();
  state->list = json::array();
  state->full = json::array();
  const json& stacks = state->seed["stacks"];
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    json item = stacks[i].value("list_item", json::object());
    json record = stacks[i].value("stack", json::object());
    // A stack the key's user may not read is in neither listing.
    bool readable = stacks[i].value("readable", true);
    if (readable) state->list.push_back(item);
    if (readable && stacks[i].value("in_full_list", !stacks[i].contains("detail_response"))) {
      state->full.push_back(record);
    }
    state->stack_bodies.push_back(record.dump());
    for (const char* key : {"id", "name"}) {
      if (item.contains(key) && item[key].is_string()) state->by_id_or_name.emplace(item[key].get<std::string>(), i);
    }
  }
  state->list_body = state->list.dump();
  state->full_body = state->full.dump();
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

void Komodo::read(const httplib::Request& req, httplib::Response& res) {
  auto state = authorized(req, res);
  if (!state) return;
  const json& seed = state->seed;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("type") || !body["type"].is_string()) {
    AnswerJSON(res, 400, error("failed to parse request body"));
    return;
  }
  std::string type = body["type"];
  json params = body.value("params", json::object());

  if (type == "ListStacks") {
    if (seed.contains("list_response")) {
      Answer(seed["list_response"], res);
      return;
    }
    answerPage(seed, params, state->list, state->list_body, res);
    return;
  }
  if (type == "ListFullStacks" && seed.value("list_full_stacks", true)) {
    if (seed.contains("full_list_response")) {
      Answer(seed["full_list_response"], res);
      return;
    }
    answerPage(seed, params, state->full, state->full_body, res);
    return;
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
    // A core without a webhook base of its own gives its host; it never gives its webhook secret.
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
                {"default_pagination_limit", 100}});
    return;
  }
  if (type == "GetStack") {
    std::string wanted =
        params.contains("stack") && params["stack"].is_string() ? params["stack"].get<std::string>() : "";
    auto it = state->by_id_or_name.find(wanted);
    if (it == state->by_id_or_name.end()) {
      AnswerJSON(res, 500, error(notFound(wanted)));
      return;
    }
    const json& s = seed["stacks"][it->second];
    if (s.contains("detail_response")) {
      Answer(s["detail_response"], res);
    } else if (!s.value("readable", true)) {
      AnswerJSON(res, 500, error(kReadRefused));
    } else {
      res.set_content(state->stack_bodies[it->second], kJSONType);
    }
    return;
  }
  AnswerJSON(res, 400, error("unknown request type " + type));
}

}  // namespace fake_forge
