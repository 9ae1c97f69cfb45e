#include "cmd/output.h"

namespace ostrel::cmd {

void addOutputFlag(cli::Command& cmd) { cmd.Flags().String("output", 'o', "table", std::string(kOutputUsage)); }

Result<OutputFormat> parseOutputFormat(std::string_view text) {
  if (text == "table") return OutputFormat::kTable;
  if (text == "json") return OutputFormat::kJSON;
  return Fail("unknown output format \"" + std::string(text) + "\": choose table or json");
}

namespace {

// nlohmann escapes C0 controls but writes DEL and the C1 controls (U+0080 to U+009F) as they are; those are
// escaped here too, so no control character reaches a terminal and the text stays valid JSON. In valid UTF-8 the
// bytes 7F and C2 only ever stand for themselves, and outside strings JSON has no such bytes.
std::string escapeControlsInJSON(std::string text) {
  static const char* hex = "0123456789abcdef";
  std::size_t at = text.find_first_of("\x7f\xc2");
  if (at == std::string::npos) return text;
  std::string out(text, 0, at);
  for (std::size_t i = at; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      code = static_cast<unsigned char>(text[++i]);
    } else if (c != 0x7f) {
      out += text[i];
      continue;
    }
    out += "\\u00";
    out += hex[code >> 4];
    out += hex[code & 15];
  }
  return out;
}

}  // namespace

Status writeJSON(std::ostream& out, const nlohmann::ordered_json& records) {
  out << escapeControlsInJSON(records.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) << "\n";
  out.flush();
  if (!out) return Fail("failed to write the output");
  return {};
}

nlohmann::ordered_json jsonTime(Time t) {
  if (t == Time{}) return nullptr;
  return FormatRFC3339(t);
}

}  // namespace ostrel::cmd
