#include "cli/settings_reader.h"

#include <sys/stat.h>

#include <yaml-cpp/yaml.h>

#include <cctype>

#include "base/file.h"
#include "base/strings.h"

namespace ostrel::cli {

namespace {

constexpr std::string_view kBaseName = ".ostrel";
constexpr std::string_view kPrefix = "OSTREL";
// Tried in this order; the first that exists is read as YAML whatever its extension.
constexpr std::string_view kExtensions[] = {"json", "toml", "yaml", "yml",    "properties", "props", "prop",
                                            "hcl",  "tfvars", "dotenv", "env", "ini"};

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void SettingsReader::Init(std::optional<std::string> home, const Env* env) {
  configured_ = false;
  values_.clear();
  file_.clear();
  if (!home || home->empty()) return;
  configured_ = true;
  home_ = *home;
  env_ = env;
  ReadInConfig();
}

void SettingsReader::ReadInConfig() {
  if (!configured_) return;
  values_.clear();
  file_.clear();
  std::string base = home_ + "/" + std::string(kBaseName);
  for (auto ext : kExtensions) {
    std::string candidate = base + "." + std::string(ext);
    if (isRegularFile(candidate)) {
      file_ = candidate;
      break;
    }
  }
  if (file_.empty() && isRegularFile(base)) file_ = base;
  if (file_.empty()) return;
  auto content = ReadFileIfExists(file_);
  if (!content || !*content) return;  // gone, or replaced by something that is no file, since the search
  if (FindControlByte(**content) != std::string_view::npos) return;  // would be read only up to that byte
  try {
    YAML::Node root = YAML::Load(**content);
    if (!root.IsMap()) return;
    for (const auto& entry : root) {
      // Keys that are not texts (a null key, say) cannot be looked up; they spoil nothing else.
      if (entry.first.IsScalar() && entry.second.IsScalar()) values_[entry.first.Scalar()] = entry.second.Scalar();
    }
  } catch (const std::exception&) {
    values_.clear();  // an unreadable or broken file leaves the reader without file values
  }
}

std::string SettingsReader::GetString(std::string_view key) const {
  if (!configured_) return {};
  if (env_ != nullptr) {
    std::string name(kPrefix);
    name += '_';
    for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto v = env_->Lookup(name); v && !v->empty()) return *v;
  }
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

}  // namespace ostrel::cli
