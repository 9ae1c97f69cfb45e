#include "pkg/komodo/client.h"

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
  row.Status = orDash(item.Info.State);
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

// Komodo's words for a stack it does not have, and for a key whose user may not read it; older cores wrote them in
// lower case. Both come with status 500.
constexpr std::string_view kNotFound = "Did not find any Stack matching ";
constexpr std::string_view kRefused = "User does not have required permissions on this Stack";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

// What a failed GetStack answer says of `target`, from Komodo's error body {"error": "...", "trace": [...]}: the
// message and its causes are searched, so that context added around the lookup changes nothing. Nullopt when it
// says neither.
std::optional<StackLookup> lookupOfError(const http::Response& res, std::string_view target) {
  json body = json::parse(res.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return std::nullopt;
  std::vector<std::string> texts{body["error"].get<std::string>()};
  if (body.contains("trace") && body["trace"].is_array()) {
    for (const auto& t : body["trace"]) {
      if (t.is_string()) texts.push_back(t.get<std::string>());
    }
  }
  bool gone = false;
  for (const auto& text : texts) {
    if (startsWithNoCase(text, kRefused)) return StackLookup{StackPresence::kHidden, text};
    // Only the answer about this very id or name counts.
    std::string_view t = text;
    if (startsWithNoCase(t, kNotFound) && t.substr(kNotFound.size()) == target) gone = true;
  }
  if (gone) return StackLookup{StackPresence::kGone, ""};
  return std::nullopt;
}

StackLookup lookupOf(http::SendResult result, std::string_view target) {
  if (result && (result->status_code < 200 || result->status_code > 299)) {
    if (auto said = lookupOfError(*result, target)) return *said;
  }
  Stack stack;
  auto s = interpretAnswer(std::move(result), [&](std::string_view text) { return DecodeStack(text, stack); });
  if (!s) return {StackPresence::kUnknown, s.error().message()};
  return {StackPresence::kExists, ""};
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

Result<http::Request> Client::buildRead(std::string_view reqType, const std::optional<json>& params) const {
  RPCRequest rpc{std::string(reqType), params.value_or(json::object())};
  std::string body;
  try {
    // Members in this order: "type", then "params".
    body = "{\"type\":" + json(rpc.Type).dump() + ",\"params\":" + rpc.Params.dump() + "}";
  } catch (const json::exception& e) {
    return Wrap("failed to serialize request payload: ", Error(jsonMessage(e)));
  }
  return http::Request{"POST",
                       BaseURL + "/read",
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
  std::vector<StackLookup> lookups(stackIDsOrNames.size());
  std::vector<http::Request> requests;
  std::vector<std::size_t> slot_of;
  for (std::size_t i = 0; i < stackIDsOrNames.size(); ++i) {
    auto r = buildRead("GetStack", json{{"stack", stackIDsOrNames[i]}});
    if (!r) {
      lookups[i] = {StackPresence::kUnknown, r.error().message()};
      continue;
    }
    requests.push_back(std::move(*r));
    slot_of.push_back(i);
  }
  if (requests.empty()) return lookups;
  std::size_t done = 0;
  if (OnProgress) OnProgress("Looking up stacks", done, requests.size());
  httpClient_->SendAll(requests, kMaxDetailRequests, [&](std::size_t i, http::SendResult result) {
    lookups[slot_of[i]] = lookupOf(std::move(result), stackIDsOrNames[slot_of[i]]);
    if (OnProgress) OnProgress("Looking up stacks", ++done, requests.size());
  });
  return lookups;
}

CredentialCheck Client::CheckCredentials() const {
  CredentialCheck check;
  auto request = buildRead("GetVersion", json::object());
  if (!request) {
    check.error = std::move(request.error());
    return check;
  }
  http::SendResult result = httpClient_->Send(*request);
  if (!result) {
    check.status = result.error().stage == http::Stage::kReadBody ? result.error().response.status_code : 0;
    check.error = std::move(result.error().error);
    return check;
  }
  check.status = result->status_code;
  if (result->status_code < 200 || result->status_code > 299) {
    check.error = Error("status " + result->status);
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

Result<CoreInfo> Client::GetCoreInfo() const {
  CoreInfo info;
  auto s = Read("GetCoreInfo", json::object(), [&](std::string_view text) { return DecodeCoreInfo(text, info); });
  if (!s) return std::unexpected(std::move(s.error()));
  return info;
}

StackRow ToRow(const StackWithRecord& stack) {
  StackRow row = rowFromList(stack.Item);
  if (stack.Record) applyDetails(row, *stack.Record);
  return row;
}

Result<std::vector<StackRow>> Client::ListStacksWithDetails() const {
  auto stacks = ListStacksWithRecords();
  if (!stacks) return std::unexpected(std::move(stacks.error()));
  std::vector<StackRow> rows;
  rows.reserve(stacks->size());
  for (const auto& s : *stacks) rows.push_back(ToRow(s));
  return rows;
}

Result<std::vector<StackWithRecord>> Client::ListStacksWithRecords() const {
  // The listing and the full records are asked for together, so the whole table can cost one round trip; a stack
  // that the full records leave out gets its own detail request. When the full records are refused, or have not
  // come a second after the listing, every stack gets one at once: whichever path has every record first gives the
  // table, and the other is cancelled.
  auto list_request = buildRead("ListStacks", json{{"limit", 0}});
  if (!list_request) return std::unexpected(std::move(list_request.error()));
  std::optional<http::Request> full_request;
  if (auto r = buildRead("ListFullStacks", json{{"limit", 0}})) full_request = std::move(*r);

  using Clock = std::chrono::steady_clock;
  enum class Kind { kList, kFull, kDetail };
  struct Sent {
    Kind kind;
    std::size_t stack = 0;  // kDetail: the stack it asks for
  };
  std::vector<Sent> sent;          // by request number
  std::optional<Status> listed;    // the listing's outcome, once it came
  Clock::time_point listed_at;
  std::optional<bool> full_ok;     // whether the full records came and decoded, once that request ended
  bool full_sent = false;
  std::vector<StackListItem> items;
  std::vector<Stack> full;
  std::vector<std::optional<Stack>> records;  // by stack
  std::vector<bool> asked;                    // by stack: its detail request has gone out
  std::size_t next_stack = 0;                 // where the search for the next detail request goes on
  std::size_t details_sent = 0, details_ended = 0;

  auto listedWell = [&] { return listed && listed->has_value(); };
  auto detailsWanted = [&] {
    if (!listedWell()) return false;
    // Once the full records ended: the stacks they left out, or every stack when they were refused.
    if (full_ok || !full_request) return true;
    return Clock::now() >= listed_at + std::chrono::seconds(1);
  };
  // Stacks still to be read, counting those whose detail request is on its way.
  auto toRead = [&] {
    std::size_t n = details_sent - details_ended;
    for (std::size_t i = 0; i < items.size(); ++i) n += !records[i] && !asked[i];
    return n;
  };
  auto progress = [&] {
    if (OnProgress) OnProgress("Reading stacks", details_ended, details_ended + toRead());
  };
  // Once both answers are in, whichever came first: each stack takes its record from the full listing.
  auto join = [&] {
    if (!listedWell() || !full_ok.value_or(false)) return;
    std::map<std::string_view, Stack*> by_id;
    for (auto& stack : full) {
      if (!stack.RecordID.OID.empty()) by_id.emplace(stack.RecordID.OID, &stack);
    }
    // A stack created after the full listing was taken has no record in it.
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto it = by_id.find(items[i].ID);
      if (it != by_id.end() && !records[i]) records[i] = std::move(*it->second);
    }
    next_stack = 0;  // the stacks it left out are asked for now
  };
  httpClient_->SendEach(
      [&]() -> std::optional<http::Request> {
        if (sent.empty()) {
          sent.push_back({Kind::kList});
          return *list_request;
        }
        if (full_request && !full_sent) {
          full_sent = true;
          sent.push_back({Kind::kFull});
          return *full_request;
        }
        if (!detailsWanted()) return std::nullopt;
        while (next_stack < items.size()) {
          std::size_t i = next_stack++;
          if (records[i] || asked[i]) continue;
          // A detail request that cannot even be built leaves the stack without its record.
          auto r = buildRead("GetStack", json{{"stack", items[i].ID}});
          if (!r) continue;
          asked[i] = true;
          ++details_sent;
          sent.push_back({Kind::kDetail, i});
          progress();
          return std::move(*r);
        }
        return std::nullopt;
      },
      kMaxDetailRequests,
      [&](std::size_t n, http::SendResult result) {
        const Sent s = sent[n];
        if (s.kind == Kind::kList) {
          listed = interpretAnswer(std::move(result), [&](std::string_view text) { return DecodeStackList(text, items); });
          listed_at = Clock::now();
          records.assign(items.size(), std::nullopt);
          asked.assign(items.size(), false);
          join();
        } else if (s.kind == Kind::kFull) {
          // A server older than the full listing refuses it, and an answer that fails to decode says nothing about
          // any stack: then every stack is read by itself.
          full_ok = static_cast<bool>(
              interpretAnswer(std::move(result), [&](std::string_view text) { return DecodeFullStackList(text, full); }));
          if (!*full_ok) full.clear();
          join();
        } else {
          ++details_ended;
          Stack stack;
          if (!records[s.stack] &&
              interpretAnswer(std::move(result), [&](std::string_view text) { return DecodeStack(text, stack); })) {
            records[s.stack] = std::move(stack);
          }
          progress();
        }
      },
      [&](std::size_t n) {
        const Sent& s = sent[n];
        if (s.kind == Kind::kFull) {
          // Not waited for once the listing failed, or once the stacks were all read by themselves.
          if (listed && !listed->has_value()) return true;
          return listedWell() && !full_ok && (details_sent > 0 || items.empty()) && toRead() == 0;
        }
        // A stack's own request is not waited for once the full records gave that stack.
        return s.kind == Kind::kDetail && full_ok.value_or(false) && records[s.stack].has_value();
      });
  if (!listed) return Fail("the stack listing was not sent");
  if (!*listed) return std::unexpected(std::move(listed->error()));
  std::vector<StackWithRecord> stacks;
  stacks.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) stacks.push_back({std::move(items[i]), std::move(records[i])});
  return stacks;
}

}  // namespace ostrel::komodo
