// Output for scripts: `--output json` prints one JSON array of records and nothing else on standard output.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "cli/command.h"

namespace ostrel::cmd {

enum class OutputFormat { kTable, kJSON };

inline constexpr std::string_view kOutputUsage = "Output format: table or json";

/// Defines --output/-o (default "table") on `cmd`.
void addOutputFlag(cli::Command& cmd);
/// The format that `text` names, or an error that lists the formats.
Result<OutputFormat> parseOutputFormat(std::string_view text);
/// Writes `records` (an array) as JSON and a newline; a text that is no UTF-8 is written with replacement characters.
Status writeJSON(std::ostream& out, const nlohmann::ordered_json& records);
/// A time as RFC 3339 text, or null when it was never set.
nlohmann::ordered_json jsonTime(Time t);

}  // namespace ostrel::cmd
