#include "pkg/komodo/client.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/strings.h"
#include "pkg/http/answer_text.h"

namespace ostrel::komodo {

using nlohmann::json;

namespace {

// nlohmann's messages start with "[json.exception.<kind>] "; the rest is what a reader needs.
std::string jsonMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

// The row as the listing alone describes the stack.
StackRow rowFromList(const StackListItem& item) {
  auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  StackRow row;
  row.ID = item.ID;
  row.Name = item.Name;
  row.Server = !item.Info.ServerName.empty() ? item.Info.ServerName : orDash(item.Info.SwarmName);
  row.State = orDash(item.Info.State);
  row.Status = item.Info.Status;
  row.GitProvider = orDash(item.Info.GitProvider);
  row.Repo = orDash(item.Info.Repo);
  row.Branch = item.Info.Branch;
  row.Tags = item.Tags;
  return row;
}

// The stack's configuration wins where it says something. A stack whose files come from a linked repo resource keeps
// its own defaults in the configuration; the listing then describes the linked repo, and that stands.
void applyDetails(StackRow& row, const Stack& stack) {
  const StackConfig& c = stack.Config;
  row.WebhookEnabled = c.WebhookEnabled;
  if (!c.LinkedRepo.empty()) return;
  if (!c.GitProvider.empty()) row.GitProvider = c.GitProvider;
  if (!c.Repo.empty()) row.Repo = c.Repo;
  if (!c.Branch.empty()) row.Branch = c.Branch;
}

// Turns a transport result into the client's errors and decodes a successful answer.
Status interpretAnswer(http::SendResult result, const AnswerDecoder& decode) {
  if (!result) {
    http::Failure& f = result.error();
    switch (f.stage) {
      case http::Stage::kBuild:
        return Wrap("failed to create http request: ", std::move(f.error));
      case http::Stage::kSend:
        return Wrap("failed to send api request: ", std::move(f.error));
      case http::Stage::kReadBody:
        return Wrap("failed to read response body: ", std::move(f.error));
    }
  }
  const http::Response& res = *result;
  if (res.status_code < 200 || res.status_code > 299) {
    return Fail("komodo api error (status " + res.status + ")" + http::RefusalDetail(res) +
                http::DroppedCredentialsHint(res));
  }
  if (!decode) return {};
  if (auto s = decode(res.body); !s) {
    return Wrap("failed to parse json response (", std::move(s.error()), ")" + http::ExcerptDetail(res));
  }
  return {};
}

// Komodo's words for a resource it does not have, and for a key whose user may not read it, each followed by the
// resource's type ("Stack", "ResourceSync", ...); older cores wrote them in lower case. Both come with status 500.
constexpr std::string_view kNotFound = "Did not find any ";
constexpr std::string_view kRefused = "User does not have required permissions on this ";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

// What a failed Get answer says of `target` of `type`, from Komodo's error body {"error": "...", "trace": [...]}:
// the message and its causes are searched, so that context added around the lookup changes nothing. Nullopt when
// it says neither.
std::optional<Lookup> lookupOfError(const http::Response& res, std::string_view type, std::string_view target) {
  json body = json::parse(res.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return std::nullopt;
  std::vector<std::string> texts{body["error"].get<std::string>()};
  if (body.contains("trace") && body["trace"].is_array()) {
    for (const auto& t : body["trace"]) {
      if (t.is_string()) texts.push_back(t.get<std::string>());
    }
  }
  const std::string refused = std::string(kRefused) + std::string(type);
  const std::string not_found = std::string(kNotFound) + std::string(type) + " matching ";
  bool gone = false;
  for (const auto& text : texts) {
    if (startsWithNoCase(text, refused)) return Lookup{Presence::kHidden, text};
    // Only the answer about this very id or name counts.
    std::string_view t = text;
    if (startsWithNoCase(t, not_found) && t.substr(not_found.size()) == target) gone = true;
  }
  if (gone) return Lookup{Presence::kGone, ""};
  return std::nullopt;
}

Lookup lookupOf(http::SendResult result, std::string_view type, std::string_view target) {
  if (result && (result->status_code < 200 || result->status_code > 299)) {
    if (auto said = lookupOfError(*result, type, target)) return *said;
  }
  FullResource record;
  auto s = interpretAnswer(std::move(result), [&](std::string_view text) { return DecodeFullResource(text, record); });
  if (!s) return {Presence::kUnknown, s.error().message()};
  return {Presence::kExists, ""};
}

}  // namespace

Client NewClient(http::Transport& transport, std::string_view baseURL, std::string_view apiKey,
                 std::string_view apiSecret) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  Client c;
  c.BaseURL = std::string(baseURL);
  c.APIKey = std::string(apiKey);
  c.APISecret = std::string(apiSecret);
  c.httpClient_ = &transport;
  return c;
}

Result<http::Request> Client::buildRead(std::string_view reqType, const std::optional<json>& params,
                                        std::string_view endpoint) const {
  RPCRequest rpc{std::string(reqType), params.value_or(json::object())};
  std::string body;
  try {
    // Members in this order: "type", then "params".
    body = "{\"type\":" + json(rpc.Type).dump() + ",\"params\":" + rpc.Params.dump() + "}";
  } catch (const json::exception& e) {
    return Wrap("failed to serialize request payload: ", Error(jsonMessage(e)));
  }
  return http::Request{"POST",
                       BaseURL + std::string(endpoint),
                       {{"X-Api-Key", APIKey}, {"X-Api-Secret", APISecret}, {"Content-Type", "application/json"}},
                       std::move(body)};
}

Status Client::Read(std::string_view reqType, const std::optional<json>& params, const AnswerDecoder& decode) const {
  auto request = buildRead(reqType, params);
  if (!request) return std::unexpected(std::move(request.error()));
  return interpretAnswer(httpClient_->Send(*request), decode);
}

Result<std::vector<StackListItem>> Client::ListStacks() const {
  std::vector<StackListItem> items;
  // "limit": 0 asks for every stack; without it the server answers with its default page only.
  auto s = Read("ListStacks", json{{"limit", 0}}, [&](std::string_view text) { return DecodeStackList(text, items); });
  if (!s) return std::unexpected(std::move(s.error()));
  return items;
}

Result<Stack> Client::GetStack(std::string_view stackIDOrName) const {
  Stack stack;
  auto s = Read("GetStack", json{{"stack", std::string(stackIDOrName)}},
                [&](std::string_view text) { return DecodeStack(text, stack); });
  if (!s) return std::unexpected(std::move(s.error()));
  return stack;
}

Result<std::vector<Stack>> Client::ListFullStacks() const {
  std::vector<Stack> stacks;
  auto s = Read("ListFullStacks", json{{"limit", 0}},
                [&](std::string_view text) { return DecodeFullStackList(text, stacks); });
  if (!s) return std::unexpected(std::move(s.error()));
  return stacks;
}

std::vector<StackLookup> Client::LookUpStacks(const std::vector<std::string>& stackIDsOrNames) const {
  std::vector<LookupTarget> targets;
  for (const auto& t : stackIDsOrNames) targets.push_back({"stack", t});
  std::vector<StackLookup> out;
  for (auto& l : LookUp(targets)) out.push_back({static_cast<StackPresence>(l.State), std::move(l.Reason)});
  return out;
}

Result<http::Request> Client::CredentialsRequest() const { return buildRead("GetVersion", json::object()); }
Result<http::Request> Client::CoreInfoRequest() const { return buildRead("GetCoreInfo", json::object()); }
Result<http::Request> Client::UserRequest() const { return buildRead("GetUser", json::object(), "/auth"); }

CredentialCheck Client::CheckCredentials() const {
  auto request = CredentialsRequest();
  if (!request) {
    CredentialCheck check;
    check.error = std::move(request.error());
    return check;
  }
  return CredentialCheckOf(httpClient_->Send(*request));
}

CredentialCheck CredentialCheckOf(http::SendResult result) {
  CredentialCheck check;
  if (auto why = http::NotAnAnswer(result, check.status)) {
    check.error = std::move(*why);
    return check;
  }
  CoreVersion version;
  if (auto s = DecodeCoreVersion(result->body, version); !s) {
    check.error = Error("the answer is no version: " + s.error().message());
  } else if (version.Version.empty()) {
    check.error = Error("the answer names no version");
  } else {
    check.version = std::move(version.Version);
  }
  return check;
}

Result<std::vector<Tag>> Client::ListTags() const {
  std::vector<Tag> tags;
  auto s = Read("ListTags", json::object(), [&](std::string_view text) { return DecodeTagList(text, tags); });
  if (!s) return std::unexpected(std::move(s.error()));
  return tags;
}

Result<std::string> UserNameOf(http::SendResult result) {
  KeyUser user;
  auto s = interpretAnswer(std::move(result), [&](std::string_view text) { return DecodeKeyUser(text, user); });
  if (!s) return std::unexpected(std::move(s.error()));
  if (user.Username.empty()) return Fail("the answer names no user");
  return std::move(user.Username);
}

Result<CoreInfo> CoreInfoOf(http::SendResult result) {
  CoreInfo info;
  auto s = interpretAnswer(std::move(result), [&](std::string_view text) { return DecodeCoreInfo(text, info); });
  if (!s) return std::unexpected(std::move(s.error()));
  return info;
}

Result<CoreInfo> Client::GetCoreInfo() const {
  auto request = CoreInfoRequest();
  if (!request) return std::unexpected(std::move(request.error()));
  return CoreInfoOf(httpClient_->Send(*request));
}

StackRow ToRow(const StackWithRecord& stack) {
  StackRow row = rowFromList(stack.Item);
  if (stack.Record) applyDetails(row, *stack.Record);
  return row;
}

Result<std::vector<StackRow>> Client::ListStacksWithDetails(TagList* tags) const {
  auto stacks = ListStacksWithRecords(tags);
  if (!stacks) return std::unexpected(std::move(stacks.error()));
  std::vector<StackRow> rows;
  rows.reserve(stacks->size());
  for (const auto& s : *stacks) rows.push_back(ToRow(s));
  return rows;
}

// One kind's listing, full listing and detail requests, and what came of them.
template <class Item, class Record>
struct KindListing {
  std::string list_type, full_type, get_type, get_param;
  bool want_records = true;
  Status (*decode_list)(std::string_view, std::vector<Item>&) = nullptr;
  Status (*decode_full)(std::string_view, std::vector<Record>&) = nullptr;
  Status (*decode_one)(std::string_view, Record&) = nullptr;

  std::optional<http::Request> list_request, full_request;
  std::optional<Status> listed;  // the listing's outcome, once it came
  std::chrono::steady_clock::time_point listed_at;
  std::optional<bool> full_ok;  // whether the full records came and decoded, once that request ended
  bool list_sent = false, full_sent = false;
  std::vector<Item> items;
  std::vector<Record> full;
  std::vector<std::optional<Record>> records;  // by item
  std::vector<bool> asked;                     // by item: its detail request has gone out
  std::size_t next_item = 0;                   // where the search for the next detail request goes on
  std::size_t details_sent = 0, details_ended = 0;

  bool listedWell() const { return listed && listed->has_value(); }
  bool detailsWanted() const {
    if (!want_records || !listedWell()) return false;
    // Once the full records ended: the items they left out, or every item when they were refused.
    if (full_ok || !full_request) return true;
    return std::chrono::steady_clock::now() >= listed_at + std::chrono::seconds(1);
  }
  // Items still to be read, counting those whose detail request is on its way.
  std::size_t toRead() const {
    if (!want_records) return 0;
    std::size_t n = details_sent - details_ended;
    for (std::size_t i = 0; i < items.size(); ++i) n += !records[i] && !asked[i];
    return n;
  }
  // Once both answers are in, whichever came first: each item takes its record from the full listing.
  void join() {
    if (!listedWell() || !full_ok.value_or(false)) return;
    std::map<std::string_view, Record*> by_id;
    for (auto& r : full) {
      if (!r.RecordID.OID.empty()) by_id.emplace(r.RecordID.OID, &r);
    }
    // An item created after the full listing was taken has no record in it.
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto it = by_id.find(items[i].ID);
      if (it != by_id.end() && !records[i]) records[i] = std::move(*it->second);
    }
    next_item = 0;  // the items it left out are asked for now
  }
};

// The listing and the full records of every kind are asked for together, so all of them can cost one round trip; an
// item that the full records leave out gets its own detail request. When a kind's full records are refused, or have
// not come a second after its listing, every item of it gets one at once: whichever path has every record first
// gives the kind's items, and the other is cancelled. With `tags`, the tags go out in the same round.
template <class Item, class Record>
void Client::listTogether(std::vector<KindListing<Item, Record>>& kinds, std::string_view what,
                          TagList* tags) const {
  struct Sent {
    std::size_t kind;
    enum { kList, kFull, kDetail, kTags } part;
    std::size_t item = 0;  // kDetail: the item it asks for
  };
  std::optional<http::Request> tags_request;
  if (tags) {
    if (auto r = buildRead("ListTags", json::object())) {
      tags_request = std::move(*r);
    } else {
      *tags = std::unexpected(std::move(r.error()));
    }
  }
  for (auto& k : kinds) {
    auto list = buildRead(k.list_type, json{{"limit", 0}});
    if (!list) {
      k.listed = std::unexpected(std::move(list.error()));
      continue;
    }
    k.list_request = std::move(*list);
    if (k.want_records) {
      if (auto r = buildRead(k.full_type, json{{"limit", 0}})) k.full_request = std::move(*r);
    }
  }
  std::vector<Sent> sent;  // by request number
  auto progress = [&] {
    if (!OnProgress) return;
    std::size_t ended = 0, left = 0;
    for (const auto& k : kinds) {
      ended += k.details_ended;
      left += k.toRead();
    }
    OnProgress(what, ended, ended + left);
  };
  httpClient_->SendEach(
      [&]() -> std::optional<http::Request> {
        for (std::size_t n = 0; n < kinds.size(); ++n) {
          auto& k = kinds[n];
          if (k.list_request && !k.list_sent) {
            k.list_sent = true;
            sent.push_back({n, Sent::kList});
            return *k.list_request;
          }
        }
        for (std::size_t n = 0; n < kinds.size(); ++n) {
          auto& k = kinds[n];
          if (k.full_request && !k.full_sent) {
            k.full_sent = true;
            sent.push_back({n, Sent::kFull});
            return *k.full_request;
          }
        }
        if (tags_request) {
          sent.push_back({0, Sent::kTags});
          return *std::exchange(tags_request, std::nullopt);
        }
        for (std::size_t n = 0; n < kinds.size(); ++n) {
          auto& k = kinds[n];
          if (!k.detailsWanted()) continue;
          while (k.next_item < k.items.size()) {
            std::size_t i = k.next_item++;
            if (k.records[i] || k.asked[i]) continue;
            // A detail request that cannot even be built leaves the item without its record.
            auto r = buildRead(k.get_type, json{{k.get_param, k.items[i].ID}});
            if (!r) continue;
            k.asked[i] = true;
            ++k.details_sent;
            sent.push_back({n, Sent::kDetail, i});
            progress();
            return std::move(*r);
          }
        }
        return std::nullopt;
      },
      kMaxDetailRequests,
      [&](std::size_t at, http::SendResult result) {
        const Sent s = sent[at];
        auto& k = kinds[s.kind];
        if (s.part == Sent::kTags) {
          std::vector<Tag> all;
          auto read = interpretAnswer(std::move(result), [&](std::string_view text) { return DecodeTagList(text, all); });
          if (read) {
            *tags = std::move(all);
          } else {
            *tags = std::unexpected(std::move(read.error()));
          }
        } else if (s.part == Sent::kList) {
          k.listed = interpretAnswer(std::move(result), [&](std::string_view text) { return k.decode_list(text, k.items); });
          k.listed_at = std::chrono::steady_clock::now();
          k.records.assign(k.items.size(), std::nullopt);
          k.asked.assign(k.items.size(), false);
          k.join();
        } else if (s.part == Sent::kFull) {
          // A server older than the full listing refuses it, and an answer that fails to decode says nothing about
          // any item: then every item is read by itself.
          k.full_ok = static_cast<bool>(
              interpretAnswer(std::move(result), [&](std::string_view text) { return k.decode_full(text, k.full); }));
          if (!*k.full_ok) k.full.clear();
          k.join();
        } else {
          ++k.details_ended;
          Record record;
          if (!k.records[s.item] &&
              interpretAnswer(std::move(result), [&](std::string_view text) { return k.decode_one(text, record); })) {
            k.records[s.item] = std::move(record);
          }
          progress();
        }
      },
      [&](std::size_t at) {
        const Sent& s = sent[at];
        const auto& k = kinds[s.kind];
        // The tags are not waited for once the listing they go with failed.
        if (s.part == Sent::kTags) return k.listed && !k.listed->has_value();
        if (s.part == Sent::kFull) {
          // Not waited for once the listing failed, or once the items were all read by themselves.
          if (k.listed && !k.listed->has_value()) return true;
          return k.listedWell() && !k.full_ok && (k.details_sent > 0 || k.items.empty()) && k.toRead() == 0;
        }
        // An item's own request is not waited for once the full records gave that item.
        return s.part == Sent::kDetail && k.full_ok.value_or(false) && k.records[s.item].has_value();
      });
}

Result<std::vector<StackWithRecord>> Client::ListStacksWithRecords(TagList* tags) const {
  std::vector<KindListing<StackListItem, Stack>> kinds(1);
  auto& k = kinds[0];
  k.list_type = "ListStacks";
  k.full_type = "ListFullStacks";
  k.get_type = "GetStack";
  k.get_param = "stack";
  k.decode_list = DecodeStackList;
  k.decode_full = DecodeFullStackList;
  k.decode_one = DecodeStack;
  listTogether(kinds, "Reading stacks", tags);
  if (!k.listed) return Fail("the stack listing was not sent");
  if (!*k.listed) return std::unexpected(std::move(k.listed->error()));
  std::vector<StackWithRecord> stacks;
  stacks.reserve(k.items.size());
  for (std::size_t i = 0; i < k.items.size(); ++i) stacks.push_back({std::move(k.items[i]), std::move(k.records[i])});
  return stacks;
}

namespace {

// A kind's words in request types and in its Get request's parameter.
struct KindWords {
  std::string_view kind, type, plural, param;
};
constexpr KindWords kKindWords[] = {
    {"stack", "Stack", "Stacks", "stack"},
    {"build", "Build", "Builds", "build"},
    {"repo", "Repo", "Repos", "repo"},
    {"sync", "ResourceSync", "ResourceSyncs", "sync"},
    {"procedure", "Procedure", "Procedures", "procedure"},
    {"action", "Action", "Actions", "action"},
};

const KindWords* wordsOf(std::string_view kind) {
  for (const auto& w : kKindWords) {
    if (w.kind == kind) return &w;
  }
  return nullptr;
}

}  // namespace

std::vector<Result<std::vector<ResourceWithRecord>>> Client::ListResources(
    const std::vector<std::string>& kinds, const std::vector<std::string>& withRecords) const {
  std::vector<KindListing<ResourceListItem, FullResource>> listings(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    auto& k = listings[i];
    const KindWords* w = wordsOf(kinds[i]);
    if (!w) {
      k.listed = Fail("no such kind of resource: " + kinds[i]);
      continue;
    }
    k.list_type = "List" + std::string(w->plural);
    k.full_type = "ListFull" + std::string(w->plural);
    k.get_type = "Get" + std::string(w->type);
    k.get_param = std::string(w->param);
    k.want_records = std::find(withRecords.begin(), withRecords.end(), kinds[i]) != withRecords.end();
    k.decode_list = DecodeResourceList;
    k.decode_full = DecodeFullResourceList;
    k.decode_one = DecodeFullResource;
  }
  listTogether(listings, "Reading resources");
  std::vector<Result<std::vector<ResourceWithRecord>>> out;
  for (auto& k : listings) {
    if (!k.listed) {
      out.push_back(Fail("the listing was not sent"));
    } else if (!*k.listed) {
      out.push_back(std::unexpected(std::move(k.listed->error())));
    } else {
      std::vector<ResourceWithRecord> items;
      for (std::size_t i = 0; i < k.items.size(); ++i) {
        items.push_back({std::move(k.items[i]), k.records.empty() ? std::nullopt : std::move(k.records[i])});
      }
      out.push_back(std::move(items));
    }
  }
  return out;
}

std::vector<Lookup> Client::LookUp(const std::vector<LookupTarget>& targets) const {
  std::vector<Lookup> lookups(targets.size());
  std::vector<http::Request> requests;
  std::vector<std::size_t> slot_of;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const KindWords* w = wordsOf(targets[i].Kind);
    if (!w) {
      lookups[i] = {Presence::kUnknown, "no such kind of resource: " + targets[i].Kind};
      continue;
    }
    auto r = buildRead("Get" + std::string(w->type), json{{std::string(w->param), targets[i].IDOrName}});
    if (!r) {
      lookups[i] = {Presence::kUnknown, r.error().message()};
      continue;
    }
    requests.push_back(std::move(*r));
    slot_of.push_back(i);
  }
  if (requests.empty()) return lookups;
  std::size_t done = 0;
  if (OnProgress) OnProgress("Looking up resources", done, requests.size());
  httpClient_->SendAll(requests, kMaxDetailRequests, [&](std::size_t i, http::SendResult result) {
    const LookupTarget& t = targets[slot_of[i]];
    lookups[slot_of[i]] = lookupOf(std::move(result), wordsOf(t.Kind)->type, t.IDOrName);
    if (OnProgress) OnProgress("Looking up resources", ++done, requests.size());
  });
  return lookups;
}

}  // namespace ostrel::komodo
