// The members of Komodo's answers that the records keep.
#include "pkg/decode/decode.h"
#include "pkg/komodo/client.h"

namespace ostrel::komodo {

using decode::Field;
using decode::Fields;

constexpr auto DecodeFields(const StackService*) {
  return Fields<StackService>("StackService", Field("service", &StackService::Service),
                              Field("image", &StackService::Image), Field("status", &StackService::Status));
}

constexpr auto DecodeFields(const StackListItemInfo*) {
  using I = StackListItemInfo;
  return Fields<I>("StackListItemInfo", Field("server_id", &I::ServerID), Field("server_name", &I::ServerName),
                   Field("swarm_id", &I::SwarmID), Field("swarm_name", &I::SwarmName), Field("state", &I::State),
                   Field("status", &I::Status), Field("services", &I::Services), Field("repo", &I::Repo),
                   Field("branch", &I::Branch), Field("repo_link", &I::RepoLink),
                   Field("git_provider", &I::GitProvider), Field("deployed_hash", &I::DeployedHash),
                   Field("latest_hash", &I::LatestHash), Field("project_missing", &I::ProjectMissing));
}

// Current servers send the resource type as "type", which is ignored like any unknown member.
constexpr auto DecodeFields(const StackListItem*) {
  using L = StackListItem;
  return Fields<L>("StackListItem", Field("id", &L::ID), Field("name", &L::Name),
                   Field("resource_type", &L::ResourceType), Field("template", &L::Template),
                   Field("tags", &L::Tags), Field("info", &L::Info));
}

constexpr auto DecodeFields(const StackConfig*) {
  using C = StackConfig;
  return Fields<C>("StackConfig", Field("server_id", &C::ServerID), Field("swarm_id", &C::SwarmID),
                   Field("linked_repo", &C::LinkedRepo), Field("git_provider", &C::GitProvider),
                   Field("git_account", &C::GitAccount), Field("repo", &C::Repo), Field("branch", &C::Branch),
                   Field("commit", &C::Commit), Field("webhook_enabled", &C::WebhookEnabled),
                   Field("webhook_secret", &C::WebhookSecret), Field("webhook_force_deploy", &C::WebhookForceDeploy),
                   Field("auto_pull", &C::AutoPull), Field("auto_update", &C::AutoUpdate),
                   Field("auto_update_all_services", &C::AutoUpdateAllServices),
                   Field("files_on_host", &C::FilesOnHost), Field("run_directory", &C::RunDirectory),
                   Field("env_file_path", &C::EnvFilePath));
}

constexpr auto DecodeFields(const MongoID*) { return Fields<MongoID>("MongoID", Field("$oid", &MongoID::OID)); }

constexpr auto DecodeFields(const Stack*) {
  return Fields<Stack>("Stack", Field("id", &Stack::ID), Field("_id", &Stack::RecordID),
                       Field("name", &Stack::Name), Field("template", &Stack::Template), Field("tags", &Stack::Tags),
                       Field("config", &Stack::Config), Field("updated_at", &Stack::UpdatedAt));
}

constexpr auto DecodeFields(const CoreInfo*) {
  return Fields<CoreInfo>("CoreInfo", Field("title", &CoreInfo::Title),
                          Field("webhook_base_url", &CoreInfo::WebhookBaseURL));
}

constexpr auto DecodeFields(const Tag*) {
  return Fields<Tag>("Tag", Field("_id", &Tag::RecordID), Field("name", &Tag::Name), Field("owner", &Tag::Owner),
                     Field("color", &Tag::Color));
}

Status DecodeTagList(std::string_view text, std::vector<Tag>& out) { return decode::Decode(text, out); }

constexpr auto DecodeFields(const ResourceListItemInfo*) {
  using I = ResourceListItemInfo;
  return Fields<I>("ResourceListItemInfo", Field("linked_repo", &I::LinkedRepo), Field("git_provider", &I::GitProvider),
                   Field("repo", &I::Repo), Field("branch", &I::Branch));
}

constexpr auto DecodeFields(const ResourceListItem*) {
  using L = ResourceListItem;
  return Fields<L>("ResourceListItem", Field("id", &L::ID), Field("name", &L::Name), Field("info", &L::Info));
}

constexpr auto DecodeFields(const ResourceConfig*) {
  using C = ResourceConfig;
  return Fields<C>("ResourceConfig", Field("linked_repo", &C::LinkedRepo), Field("git_provider", &C::GitProvider),
                   Field("repo", &C::Repo), Field("branch", &C::Branch), Field("webhook_enabled", &C::WebhookEnabled),
                   Field("webhook_secret", &C::WebhookSecret));
}

constexpr auto DecodeFields(const FullResource*) {
  using R = FullResource;
  return Fields<R>("FullResource", Field("_id", &R::RecordID), Field("name", &R::Name), Field("config", &R::Config));
}

Status DecodeResourceList(std::string_view text, std::vector<ResourceListItem>& out) {
  return decode::Decode(text, out);
}

Status DecodeFullResource(std::string_view text, FullResource& out) { return decode::Decode(text, out); }

Status DecodeFullResourceList(std::string_view text, std::vector<FullResource>& out) {
  return decode::Decode(text, out);
}

Status DecodeCoreInfo(std::string_view text, CoreInfo& out) { return decode::Decode(text, out); }

constexpr auto DecodeFields(const CoreVersion*) {
  return Fields<CoreVersion>("CoreVersion", Field("version", &CoreVersion::Version));
}

Status DecodeCoreVersion(std::string_view text, CoreVersion& out) { return decode::Decode(text, out); }

constexpr auto DecodeFields(const KeyUser*) { return Fields<KeyUser>("User", Field("username", &KeyUser::Username)); }

Status DecodeKeyUser(std::string_view text, KeyUser& out) { return decode::Decode(text, out); }

Status DecodeStackList(std::string_view text, std::vector<StackListItem>& out) { return decode::Decode(text, out); }

Status DecodeStack(std::string_view text, Stack& out) { return decode::Decode(text, out); }

Status DecodeFullStackList(std::string_view text, std::vector<Stack>& out) { return decode::Decode(text, out); }

}  // namespace ostrel::komodo
