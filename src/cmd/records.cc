/*
 * Builds the JSON objects that describe a webhook, and the help text that names members. The keys
 * written here must match the header's lists, kRepoHookMembers for the short form and kHookMembers
 * for the long one, because the two are kept by hand.
 */
#include "cmd/records.h"

#include "cmd/output.h"

namespace ostrel::cmd {

namespace {

constexpr std::size_t kHelpWidth = 100;

// `words` after `lead`, joined by ", " and ended by ".", broken into lines before kHelpWidth columns.
std::string sentence(std::string_view lead, Members words) {
  std::string out(lead);
  std::size_t column = lead.size();
  std::size_t i = 0;
  for (auto w : words) {
    std::string word = std::string(w) + (++i == words.size() ? "." : ",");
    // The 1 is the space before the word. After the 40-column lead, kHookMembers reach column 96
    // with "active,"; "events," would need 104, so it starts a new line.
    if (column + 1 + word.size() > kHelpWidth) {
      out += "\n";
      column = 0;
    } else {
      out += " ";
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out;
}

}  // namespace

std::string membersHelp(Members members, std::string_view nested, Members nestedMembers) {
  std::string out = sentence("Members of each record of --output json:", members);
  if (!nested.empty()) out += "\n" + sentence("Members of each of its " + std::string(nested) + ":", nestedMembers);
  return out;
}

nlohmann::ordered_json hookRecord(const git::Hook& h) {
  return {{"id", h.ID},
          {"type", h.Type},
          {"name", h.Name},
          {"url", h.TargetURL()},
          {"active", h.Active},
          {"events", h.Events},
          {"created_at", jsonTime(h.CreatedAt)},
          {"updated_at", jsonTime(h.UpdatedAt)}};
}

nlohmann::ordered_json hookRecord(const git::Client& client, std::string_view repository, const git::Hook& h) {
  nlohmann::ordered_json record = {
      {"account", client.AccountName}, {"host", git::GitHost(client.BaseURL)}, {"repository", repository}};
  nlohmann::ordered_json own = hookRecord(h);
  // ordered_json keeps insertion order, so the three members that say where the hook is stay in
  // front.
  for (auto& [key, value] : own.items()) record[key] = std::move(value);
  return record;
}

}  // namespace ostrel::cmd
