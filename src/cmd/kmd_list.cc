#include <map>
#include <string>

#include "cli/tabwriter.h"
#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_cmd.h"
#include "cmd/output.h"
#include "cmd/records.h"

namespace ostrel::cmd {

namespace {

// The table's placeholder for what the server did not say is no value in a record.
std::string orEmpty(const std::string& cell) { return cell == "-" ? std::string() : cell; }

// A stack's tags by name. A tag that Komodo's own tag list does not name (deleted, or made, between the two
// answers) keeps its id: that is all there is to say about it, and nothing went wrong in reading it.
nlohmann::ordered_json tagNames(const std::vector<std::string>& ids, const std::map<std::string, std::string>& names) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& id : ids) {
    auto it = names.find(id);
    out.push_back(it == names.end() ? id : it->second);
  }
  return out;
}

}  // namespace

Status runKmdList(App& app, cli::Command& cmd, const Args&) {
  auto format = parseOutputFormat(cmd.GetString("output").value_or("table"));
  if (!format) return std::unexpected(std::move(format.error()));
  if (*format == OutputFormat::kJSON) app.progress.Disable();
  auto client = getKomodoClient(app);
  if (!client) return std::unexpected(std::move(client.error()));
  // The table shows no tags: only the records ask for their names.
  komodo::TagList tags = std::vector<komodo::Tag>{};
  auto stacks = client->ListStacksWithRecords(*format == OutputFormat::kJSON ? &tags : nullptr);
  if (!stacks) return Wrap("failed to retrieve stacks from Komodo: ", std::move(stacks.error()));

  std::ostream& out = cmd.Out();
  if (*format == OutputFormat::kJSON) {
    std::map<std::string, std::string> names;  // by tag id
    if (tags) {
      for (const auto& t : *tags) names.emplace(t.RecordID.OID, t.Name);
    } else {
      cmd.Err() << "⚠️  Warning retrieving tags from Komodo (the records give them by id): "
                << tags.error().message() << "\n";
    }
    auto records = nlohmann::ordered_json::array();
    for (const auto& stack : *stacks) {
      komodo::StackRow r = komodo::ToRow(stack);
      // The table says "disabled" for a stack whose details could not be read; a record says it is not known.
      nlohmann::ordered_json enabled = nullptr;
      if (stack.Record) enabled = r.WebhookEnabled;
      records.push_back({{"id", r.ID},
                         {"name", r.Name},
                         {"server", orEmpty(r.Server)},
                         {"state", orEmpty(r.State)},
                         {"status", r.Status ? nlohmann::ordered_json(*r.Status) : nlohmann::ordered_json()},
                         {"host", git::GitHost(orEmpty(r.GitProvider))},
                         {"repository", orEmpty(r.Repo)},
                         {"branch", r.Branch},
                         {"webhook_enabled", std::move(enabled)},
                         {"tags", tagNames(r.Tags, names)}});
    }
    if (auto s = writeJSON(out, records); !s) return s;
    return tags ? Status{} : incompleteRun();
  }
  if (stacks->empty()) {
    out << "No stacks found.\n";
    return {};
  }
  cli::TabWriter w(cmd);
  if (!cmd.GetBool("no-header").value_or(false)) {
    w.Write("NAME\tSERVER\tSTATUS\tPROVIDER\tREPO\tWEBHOOK\n");
    w.Write("----\t------\t------\t--------\t----\t-------\n");
  }
  for (const auto& stack : *stacks) {
    komodo::StackRow r = komodo::ToRow(stack);
    w.Write(r.Name + "\t" + r.Server + "\t" + r.State + "\t" + r.GitProvider + "\t" + r.Repo + "\t" +
            (r.WebhookEnabled ? "enabled" : "disabled") + "\n");
  }
  return w.Flush();
}

}  // namespace ostrel::cmd
