// The keyring interface of three calls and its back-ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace ostrel::secret {

/// Generic-password items by service and account.
class Keyring {
 public:
  virtual ~Keyring() = default;
  /// Creates or replaces the item.
  virtual Status Set(std::string_view service, std::string_view account, std::string_view password) = 0;
  /// The item's password, or an error with ErrorCode::kNotFound and "secret not found in keyring".
  virtual Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  virtual Status Delete(std::string_view service, std::string_view account) = 0;
};

/// The largest stored password every back-end accepts. The keychain tool reads one command line of at most
/// 4095 bytes, which must also hold the command, the service and the account; 3000 bytes leave room for those.
inline constexpr std::size_t kMaxPasswordBytes = 3000;
inline constexpr std::string_view kTooBigMessage = "data passed to Set was too big";

/// Refuses a password longer than kMaxPasswordBytes with kTooBigMessage.
Status CheckPasswordSize(std::string_view password);

/// The system's keyring: the Secret Service on Linux (libsecret, loaded on first use), the keychain on macOS.
std::unique_ptr<Keyring> NewSystemKeyring(const Env& env);

/// The Secret Service over D-Bus through libsecret, which is loaded when a secret is first touched.
std::unique_ptr<Keyring> NewSecretServiceKeyring(const Env& env);

/// The system's keychain tool. Always this path, never one found on PATH: secrets pass through it.
inline constexpr std::string_view kSecurityTool = "/usr/bin/security";

/// The keychain through the `security` tool, each command sent on its standard input. Only tests pass another
/// (absolute) `tool`.
std::unique_ptr<Keyring> NewSecurityKeyring(const Env& env,
                                            std::chrono::milliseconds timeout = std::chrono::minutes(2),
                                            std::string tool = std::string(kSecurityTool));

}  // namespace ostrel::secret
