// The Komodo Core dialect: the read endpoint with key and secret headers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_forge/core.h"

namespace fake_forge {

/// Seed part "komodo":
///   {"api_key": "...", "api_secret": "...", "default_page_limit": 30, "list_response": <canned>,
///    "list_full_stacks": true, "full_list_response": <canned>,
///    "webhook_base_url": "https://komodo.example.com" (GetCoreInfo; the fake's own address when not given),
///    "core_info_response": <canned>, "version": "1.17.5" (GetVersion), "version_response": <canned>,
///    "username": "komodo-admin" (GetUser on the auth endpoint: the key's user), "user_response": <canned>,
///    "tags": [<ListTags element: {"_id": {"$oid": "..."}, "name": "...", "owner": "...", "color": "..."}>],
///    "tags_response": <canned>,
///    "stacks": [{"list_item": <ListStacks element>, "stack": <GetStack answer>, "detail_response": <canned>,
///                "in_full_list": true, "readable": true}]}
/// ListTags answers "tags" as given (an empty list when there are none).
/// A canned answer (see Answer) replaces the real one for the listing, the tags, the full listing or one stack's details.
/// ListFullStacks answers the "stack" records, paged like ListStacks; "list_full_stacks": false refuses it as a
/// server older than that request does. A stack with a canned detail answer has no real record to give, so it is
/// left out of the full listing unless "in_full_list" says otherwise; "in_full_list": false also stands for a stack
/// created after the full listing was taken. "readable": false is a stack the key's user may not read: it is in
/// neither listing, and GetStack refuses it as Komodo Core does (status 500, "User does not have required
/// permissions on this Stack. ..."), unless it has a canned detail answer. A stack the fake does not have answers
/// GetStack with status 500, "Did not find any Stack matching <id or name>". Errors have Komodo's body,
/// {"error": "...", "trace": [...]}. Requests of each type are counted under "read <type>" ("read GetStack"), and
/// GetUser under "auth GetUser".
/// The other kinds are seeded alike under "builds", "repos", "syncs", "procedures" and "actions", each entry
/// {"list_item": <List element>, "<build|repo|sync|procedure|action>": <Get answer>, "readable": true}, and answer
/// List<Kinds>, ListFull<Kinds> and Get<Kind> ("ListResourceSyncs", "GetResourceSync" {"sync": ...}) as stacks
/// do, with Komodo's not-found and refusal naming the kind's type. Requests come as POST /read {"type", "params"}
/// or as POST /read/<type> with the parameters as the body, as Komodo Core serves both.
class Komodo : public Dialect {
 public:
  explicit Komodo(Core& core);
  void Load(const json& seed) override;

 private:
  void read(const std::string& type, const json& params, const httplib::Request& req, httplib::Response& res);
  void auth(const httplib::Request& req, httplib::Response& res);

  Core& core_;

  // The seed as loaded, with the stacks found by id and by name; replaced whole by Load.
  // Answers are encoded once, when the seed is loaded.
  // One kind's resources.
  struct Kind {
    json list;              // every list item, in order
    std::string list_body;  // the whole list, encoded
    json full;              // every full record of the full listing, in order
    std::string full_body;
    std::vector<std::string> bodies;                   // each one's Get answer, encoded
    std::map<std::string, std::size_t> by_id_or_name;  // index into the kind's seed entries
  };
  struct State {
    json seed = json::object();
    std::map<std::string, Kind> kinds;  // by the seed's key: "stacks", "builds", ...
  };
  std::mutex mu_;
  std::shared_ptr<const State> state_ = std::make_shared<State>();

  /// The state in use, or null once a key or secret it does not expect has been answered with 401.
  std::shared_ptr<const State> authorized(const httplib::Request& req, httplib::Response& res);
};

}  // namespace fake_forge
