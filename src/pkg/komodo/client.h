// The Komodo Core API client: the read endpoint, authenticated by an API key and secret.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "pkg/http/transport.h"

namespace ostrel::komodo {

/// The body of every request: a request type and its parameters.
struct RPCRequest {
  std::string Type;
  nlohmann::json Params = nlohmann::json::object();
};

/// One service of a stack.
struct StackService {
  std::string Service;
  std::string Image;
  std::string Status;
};

/// What the stack listing says about one stack's deployment.
struct StackListItemInfo {
  std::string ServerID;
  std::string ServerName;
  std::string SwarmID;
  std::string SwarmName;
  std::string State;
  std::optional<std::string> Status;
  std::vector<StackService> Services;
  std::string Repo;
  std::string Branch;
  std::string RepoLink;
  std::string GitProvider;
  std::optional<std::string> DeployedHash;
  std::optional<std::string> LatestHash;
  bool ProjectMissing = false;
};

/// One element of the stack listing.
struct StackListItem {
  std::string ID;
  std::string Name;
  std::string ResourceType;
  bool Template = false;
  std::vector<std::string> Tags;
  StackListItemInfo Info;
};

/// A stack's configuration.
struct StackConfig {
  std::string ServerID;
  std::string SwarmID;
  std::string LinkedRepo;  // a Komodo repo resource the compose files come from; then the listing names the source
  std::string GitProvider;
  std::string GitAccount;
  std::string Repo;
  std::string Branch;
  std::string Commit;
  bool WebhookEnabled = false;
  std::string WebhookSecret;  // held in memory only; never shown or stored
  bool WebhookForceDeploy = false;
  bool AutoPull = false;
  bool AutoUpdate = false;
  bool AutoUpdateAllServices = false;
  bool FilesOnHost = false;
  std::string RunDirectory;
  std::string EnvFilePath;
};

/// The database id of a full record, sent as {"$oid": "..."}.
struct MongoID {
  std::string OID;
};

/// The full record of one stack.
struct Stack {
  std::string ID;
  MongoID RecordID;  // "_id": what full records carry; the listing's `id` is its OID
  std::string Name;
  bool Template = false;
  std::vector<std::string> Tags;
  StackConfig Config;
  std::int64_t UpdatedAt = 0;
};

/// One stack flattened for the listing.
struct StackRow {
  std::string ID;
  std::string Name;
  std::string Server;
  std::string State;                  // the listing's state, else "-"
  std::optional<std::string> Status;  // the listing's status text, when it gives one
  std::string GitProvider;
  std::string Repo;
  std::string Branch;
  bool WebhookEnabled = false;
  std::vector<std::string> Tags;
};

/// One of Komodo's tags; resources name their tags by the tag's id.
struct Tag {
  MongoID RecordID;
  std::string Name;
  std::string Owner;
  std::string Color;
};

/// What the core says about itself; it never tells its own webhook secret.
struct CoreInfo {
  std::string Title;
  std::string WebhookBaseURL;  // the configured webhook base, or the core's own address when none is set
};

/// The core's version (GetVersion).
struct CoreVersion {
  std::string Version;
};

/// The user a key belongs to (GetUser), as far as it is read.
struct KeyUser {
  std::string Username;
};

/// What the core answered to the client's key and secret.
struct CredentialCheck {
  std::string version;         // the core's version, when it answered with one
  long status = 0;             // the answer's status code; 0 when no answer came
  std::optional<Error> error;  // why there is no version: no answer, a status outside 2xx, or an answer of none
};

/// What a listing says of any resource's repository; the members a kind does not have stay empty.
struct ResourceListItemInfo {
  std::string LinkedRepo;
  std::string GitProvider;
  std::string Repo;
  std::string Branch;
};

/// One element of any resource listing (ListBuilds, ListRepos, ...).
struct ResourceListItem {
  std::string ID;
  std::string Name;
  ResourceListItemInfo Info;
};

/// What a full record configures of a resource's repository and webhook.
struct ResourceConfig {
  std::string LinkedRepo;  // a Komodo repo resource the source comes from; then the listing names the source
  std::string GitProvider;
  std::string Repo;
  std::string Branch;
  bool WebhookEnabled = false;
  std::string WebhookSecret;  // held in memory only; never shown or stored
};

/// The full record of any resource (GetBuild, ListFullRepos, ...).
struct FullResource {
  MongoID RecordID;
  std::string Name;
  ResourceConfig Config;
};

/// One resource of a listing with its full record, when that could be had.
struct ResourceWithRecord {
  ResourceListItem Item;
  std::optional<FullResource> Record;
};

/// What Komodo says of one resource asked for by id or name.
enum class Presence {
  kExists,   // Komodo gave the resource
  kGone,     // Komodo has none of that kind by that id or name
  kHidden,   // it is there, but the key's user may not read it
  kUnknown,  // the answer said neither
};

/// One resource to look up: its kind's word ("stack", "build", ...) and the id or name.
struct LookupTarget {
  std::string Kind;
  std::string IDOrName;
};

struct Lookup {
  Presence State = Presence::kUnknown;
  std::string Reason;  // Komodo's refusal when hidden, the failure when unknown
};

template <class Item, class Record>
struct KindListing;

/// One stack of the listing with its full record, when that could be had.
struct StackWithRecord {
  StackListItem Item;
  std::optional<Stack> Record;
};

/// The listing's row of a stack, with what its record says where it says something.
StackRow ToRow(const StackWithRecord& stack);

/// What Komodo says of one stack asked for by id or name.
enum class StackPresence {
  kExists,   // Komodo gave the stack
  kGone,     // Komodo has no stack by that id or name
  kHidden,   // the stack is there, but the key's user may not read it
  kUnknown,  // the answer said neither
};

struct StackLookup {
  StackPresence Presence = StackPresence::kUnknown;
  std::string Reason;  // Komodo's refusal when hidden, the failure when unknown
};

/// Decodes an answer's JSON text into a record; fails on text that is not JSON or on a value of the wrong type.
using AnswerDecoder = std::function<Status(std::string_view text)>;

/// Decoders of the answers: unknown keys are ignored, missing keys and null leave fields empty, a value of another
/// JSON type than the field's fails the whole answer.
Status DecodeStackList(std::string_view text, std::vector<StackListItem>& out);
Status DecodeStack(std::string_view text, Stack& out);
Status DecodeFullStackList(std::string_view text, std::vector<Stack>& out);
Status DecodeCoreInfo(std::string_view text, CoreInfo& out);
Status DecodeResourceList(std::string_view text, std::vector<ResourceListItem>& out);
Status DecodeFullResource(std::string_view text, FullResource& out);
Status DecodeFullResourceList(std::string_view text, std::vector<FullResource>& out);
Status DecodeCoreVersion(std::string_view text, CoreVersion& out);
Status DecodeTagList(std::string_view text, std::vector<Tag>& out);

/// The tags asked for alongside a listing: every tag, or why they could not be had.
using TagList = Result<std::vector<Tag>>;

Status DecodeKeyUser(std::string_view text, KeyUser& out);

/// The check an answer to Client::CredentialsRequest makes.
CredentialCheck CredentialCheckOf(http::SendResult result);
/// The user an answer to Client::UserRequest names; fails as every request of the client does, and for an answer
/// that names no user.
Result<std::string> UserNameOf(http::SendResult result);
/// The core's settings in an answer to Client::CoreInfoRequest.
Result<CoreInfo> CoreInfoOf(http::SendResult result);

/// The client of one run; uses the run's transport.
class Client {
 public:
  std::string BaseURL;  // without trailing "/"
  std::string APIKey;
  std::string APISecret;
  /// Told "what", done and total as the detail requests go on (done == total at the end); may be empty.
  std::function<void(std::string_view, std::size_t, std::size_t)> OnProgress;

  /// One request of type `reqType`; the answer goes to `decode`, or is discarded when there is none.
  Status Read(std::string_view reqType, const std::optional<nlohmann::json>& params = std::nullopt,
              const AnswerDecoder& decode = nullptr) const;
  /// Every stack, in the server's order.
  Result<std::vector<StackListItem>> ListStacks() const;
  /// One stack by id or name.
  Result<Stack> GetStack(std::string_view stackIDOrName) const;
  /// The full record of every stack, in the server's order.
  Result<std::vector<Stack>> ListFullStacks() const;
  /// Every tag.
  Result<std::vector<Tag>> ListTags() const;
  /// One row per stack in the server's order. The listing and the full records are asked for together; a stack
  /// without a full record, or every stack when the full records cannot be had, gets its details 10 at a time.
  /// With `tags`, the tags are asked for together with the listing and their answer is put there (untouched when
  /// the listing fails).
  Result<std::vector<StackRow>> ListStacksWithDetails(TagList* tags = nullptr) const;
  /// Every stack in the server's order with its full record, asked for as ListStacksWithDetails does; a stack
  /// whose record cannot be had has none.
  Result<std::vector<StackWithRecord>> ListStacksWithRecords(TagList* tags = nullptr) const;
  /// Asks for each stack of `stackIDsOrNames` (GetStack), kMaxDetailRequests at a time; one answer per name, in
  /// order. Only Komodo's own not-found answer naming that id or name makes a stack gone; its refusal of the key
  /// makes it hidden, anything else unknown.
  std::vector<StackLookup> LookUpStacks(const std::vector<std::string>& stackIDsOrNames) const;
  /// The resources of each kind word in `kinds` ("stack", "build", "repo", "sync", "procedure", "action"), one
  /// result per kind in that order. Every listing, and the full listing of every kind named in `withRecords`, goes
  /// out at once; records are then had as ListStacksWithRecords has them. A kind not in `withRecords` gets none.
  std::vector<Result<std::vector<ResourceWithRecord>>> ListResources(const std::vector<std::string>& kinds,
                                                                     const std::vector<std::string>& withRecords) const;
  /// Asks for each target by its kind's Get request, kMaxDetailRequests at a time; one answer per target, in
  /// order. Only Komodo's own not-found answer naming that kind and that id or name makes a target gone; its
  /// refusal of the key makes it hidden, anything else unknown.
  std::vector<Lookup> LookUp(const std::vector<LookupTarget>& targets) const;
  /// One GetVersion, the cheapest read there is, which the core answers only for a valid key and secret.
  CredentialCheck CheckCredentials() const;
  /// The core's settings that clients may know, among them the webhook base.
  Result<CoreInfo> GetCoreInfo() const;
  /// The requests of CheckCredentials, of GetCoreInfo, and GetUser on the auth endpoint (the key's own user), for
  /// a caller that sends them together with others.
  Result<http::Request> CredentialsRequest() const;
  Result<http::Request> CoreInfoRequest() const;
  Result<http::Request> UserRequest() const;

 private:
  friend Client NewClient(http::Transport& transport, std::string_view baseURL, std::string_view apiKey,
                          std::string_view apiSecret);
  Result<http::Request> buildRead(std::string_view reqType, const std::optional<nlohmann::json>& params,
                                  std::string_view endpoint = "/read") const;
  template <class Item, class Record>
  void listTogether(std::vector<KindListing<Item, Record>>& kinds, std::string_view what,
                    TagList* tags = nullptr) const;
  http::Transport* httpClient_ = nullptr;
};

/// A client for `baseURL` (trailing "/" removed); does no I/O and cannot fail.
Client NewClient(http::Transport& transport, std::string_view baseURL, std::string_view apiKey,
                 std::string_view apiSecret);

/// The maximum of detail requests in flight during ListStacksWithDetails.
inline constexpr std::size_t kMaxDetailRequests = 10;

}  // namespace ostrel::komodo
