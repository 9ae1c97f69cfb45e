// The secret store: secrets in the system keyring under the service "ostrel", with environment overrides.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "pkg/secret/keyring.h"

namespace ostrel::secret {

inline constexpr std::string_view kService = "ostrel";
inline constexpr std::string_view kNotFoundMessage = "secret not found in keyring";
/// Markers in front of an encoded password; a write always uses the Base64 form.
inline constexpr std::string_view kBase64Marker = "ostrel-base64:";
inline constexpr std::string_view kHexMarker = "ostrel-hex:";

/// The environment variable that stands in for `key` on reads: "OSTREL_" + upper-cased key, ":" and "-" as "_".
std::string OverrideName(std::string_view key);
/// The password form written to the keyring: base64 marker + Base64 of the value.
std::string Encode(std::string_view value);
/// The value of a stored password: trimmed, then Base64 or hex after their markers, else unchanged.
Result<std::string> Decode(std::string_view password);

/// Where a secret that was found came from.
enum class Source { kVariable, kKeyring };

/// A secret and where it was found.
struct Found {
  std::string value;
  Source source = Source::kKeyring;
};

/// The key of an item that is never written: looking it up shows whether the keyring answers.
inline constexpr std::string_view kProbeKey = "ostrel:probe";

/// SetSecret, GetSecret and DeleteSecret over one keyring and one environment. When the keyring is unavailable,
/// the error names the variable that can supply the secret instead.
class Store {
 public:
  Store(Keyring* keyring, const Env* env) : keyring_(keyring), env_(env) {}
  Status SetSecret(std::string_view key, std::string_view value);
  /// The override variable when set and not empty, else the keyring's decoded item.
  Result<std::string> GetSecret(std::string_view key);
  /// As GetSecret, saying where the value came from.
  Result<Found> LookupSecret(std::string_view key);
  Status DeleteSecret(std::string_view key);
  /// Whether the keyring answers, by looking up kProbeKey: nothing is written, and "not found" is an answer.
  Status CheckKeyring();

 private:
  Keyring* keyring_;
  const Env* env_;
};

}  // namespace ostrel::secret
