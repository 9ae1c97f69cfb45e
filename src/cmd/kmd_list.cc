#include <string>

#include "cli/tabwriter.h"
#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/output.h"

namespace ostrel::cmd {

namespace {

// The table's placeholder for what the server did not say is no value in a record.
std::string orEmpty(const std::string& cell) { return cell == "-" ? std::string() : cell; }

}  // namespace

Status runKmdList(App& app, cli::Command& cmd, const Args&) {
  auto format = parseOutputFormat(cmd.GetString("output").value_or("table"));
  if (!format) return std::unexpected(std::move(format.error()));
  if (*format == OutputFormat::kJSON) app.progress.Disable();
  auto client = getKomodoClient(app);
  if (!client) return std::unexpected(std::move(client.error()));
  auto rows = client->ListStacksWithDetails();
  if (!rows) return Wrap("failed to retrieve stacks from Komodo: ", std::move(rows.error()));

  std::ostream& out = cmd.Out();
  if (*format == OutputFormat::kJSON) {
    auto records = nlohmann::ordered_json::array();
    for (const auto& r : *rows) {
      records.push_back({{"id", r.ID},
                         {"name", r.Name},
                         {"server", orEmpty(r.Server)},
                         {"status", orEmpty(r.Status)},
                         {"git_provider", orEmpty(r.GitProvider)},
                         {"repo", orEmpty(r.Repo)},
                         {"branch", r.Branch},
                         {"webhook_enabled", r.WebhookEnabled},
                         {"tags", r.Tags}});
    }
    return writeJSON(out, records);
  }
  if (rows->empty()) {
    out << "No stacks found.\n";
    return {};
  }
  cli::TabWriter w(cmd);
  if (!cmd.GetBool("no-header").value_or(false)) {
    w.Write("NAME\tSERVER\tSTATUS\tPROVIDER\tREPO\tWEBHOOK\n");
    w.Write("----\t------\t------\t--------\t----\t-------\n");
  }
  for (const auto& r : *rows) {
    w.Write(r.Name + "\t" + r.Server + "\t" + r.Status + "\t" + r.GitProvider + "\t" + r.Repo + "\t" +
            (r.WebhookEnabled ? "enabled" : "disabled") + "\n");
  }
  return w.Flush();
}

}  // namespace ostrel::cmd
