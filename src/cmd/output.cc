#include "cmd/output.h"

namespace ostrel::cmd {

void addOutputFlag(cli::Command& cmd) { cmd.Flags().String("output", 'o', "table", std::string(kOutputUsage)); }

Result<OutputFormat> parseOutputFormat(std::string_view text) {
  if (text == "table") return OutputFormat::kTable;
  if (text == "json") return OutputFormat::kJSON;
  return Fail("unknown output format \"" + std::string(text) + "\": choose table or json");
}

Status writeJSON(std::ostream& out, const nlohmann::ordered_json& records) {
  out << records.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  out.flush();
  if (!out) return Fail("failed to write the output");
  return {};
}

nlohmann::ordered_json jsonTime(Time t) {
  if (t == Time{}) return nullptr;
  return FormatRFC3339(t);
}

}  // namespace ostrel::cmd
