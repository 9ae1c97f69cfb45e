#include "pkg/komodo/client.h"

#include <map>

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
    return Fail("komodo api error (status " + res.status + "): " + res.body + http::DroppedCredentialsHint(res));
  }
  if (!decode) return {};
  if (auto s = decode(res.body); !s) {
    return Wrap("failed to parse json response (", std::move(s.error()), "): " + res.body);
  }
  return {};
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
  // The listing and the full records are asked for together, so the whole table can cost one round trip.
  auto list_request = buildRead("ListStacks", json{{"limit", 0}});
  if (!list_request) return std::unexpected(std::move(list_request.error()));
  std::vector<http::Request> first{std::move(*list_request)};
  if (auto r = buildRead("ListFullStacks", json{{"limit", 0}})) first.push_back(std::move(*r));
  std::vector<std::optional<http::SendResult>> answers(first.size());
  httpClient_->SendAll(first, first.size(), [&](std::size_t i, http::SendResult result) {
    answers[i] = std::move(result);
  });

  std::vector<StackListItem> items;
  if (auto s = interpretAnswer(std::move(*answers[0]),
                               [&](std::string_view text) { return DecodeStackList(text, items); });
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // A server older than the full listing refuses it, and an answer that fails to decode says nothing about any
  // stack: either way every stack gets its own detail request, as if the full listing had never been asked for.
  std::vector<Stack> full;
  std::map<std::string_view, Stack*> full_by_id;
  if (answers.size() > 1 &&
      interpretAnswer(std::move(*answers[1]), [&](std::string_view text) { return DecodeFullStackList(text, full); })) {
    for (auto& stack : full) {
      if (!stack.RecordID.OID.empty()) full_by_id.emplace(stack.RecordID.OID, &stack);
    }
  }

  std::vector<StackWithRecord> stacks;
  stacks.reserve(items.size());
  std::vector<http::Request> requests;
  std::vector<std::size_t> slot_of;  // the stack each detail request belongs to
  for (auto& item : items) {
    stacks.push_back({std::move(item), std::nullopt});
    // A stack created after the full listing was taken has no record in it.
    if (auto it = full_by_id.find(stacks.back().Item.ID); it != full_by_id.end()) {
      stacks.back().Record = std::move(*it->second);
      full_by_id.erase(it);
      continue;
    }
    // A detail request that cannot even be built leaves the stack without its record.
    if (auto r = buildRead("GetStack", json{{"stack", stacks.back().Item.ID}})) {
      requests.push_back(std::move(*r));
      slot_of.push_back(stacks.size() - 1);
    }
  }
  if (requests.empty()) return stacks;
  std::size_t done = 0;
  if (OnProgress) OnProgress("Reading stacks", done, requests.size());
  httpClient_->SendAll(requests, kMaxDetailRequests, [&](std::size_t i, http::SendResult result) {
    Stack stack;
    if (interpretAnswer(std::move(result), [&](std::string_view text) { return DecodeStack(text, stack); })) {
      stacks[slot_of[i]].Record = std::move(stack);
    }
    if (OnProgress) OnProgress("Reading stacks", ++done, requests.size());
  });
  return stacks;
}

}  // namespace ostrel::komodo
