// What a run's commands are given: IO, environment, settings reader, secret store, HTTP transport, clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/settings_reader.h"
#include "cmd/progress.h"
#include "pkg/http/transport.h"
#include "pkg/secret/keyring.h"
#include "pkg/secret/secret.h"

namespace ostrel::cmd {

/// The older single-account keys of a settings file whose token the keyring refused in this run. While it is set,
/// saves leave the migrated account out and write these keys back as the file held them: nothing is lost, and the
/// next run migrates again.
struct PendingMigration {
  std::string account;    // the name the migration gave the account
  std::string git_url;    // as the file held it; empty when it came from the environment
  std::string git_token;  // likewise
};

/// The run's context; main wires it to the real process, tests to in-memory parts.
struct App {
  cli::IO io;
  Env env;
  cli::SettingsReader settings;
  std::unique_ptr<secret::Keyring> keyring;  // the system keyring in main, a test double in tests
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  http::Options http_options;
  Progress progress{nullptr, false};  // on a terminal only: main turns it on
  bool input_is_terminal = false;     // standard input is a terminal, where a typed answer shows with its newline
  /// Reads one line typed at the terminal on standard input without showing it; main sets it when standard input
  /// is a terminal, tests put their own in its place.
  std::function<Result<std::string>(std::string_view prompt)> read_hidden_line;
  /// Set by LoadAppConfig when the migration could not store the token; read by every save.
  std::optional<PendingMigration> pending_migration;

  /// The home directory ($HOME), nullopt when it cannot be determined.
  std::optional<std::string> Home() const {
    auto h = env.Lookup("HOME");
    if (!h || h->empty()) return std::nullopt;
    return h;
  }
  secret::Store Secrets() { return secret::Store(keyring.get(), &env); }
  /// The run's one transport, made on first use.
  http::Transport& Transport() {
    if (!transport_) transport_ = std::make_unique<http::Transport>(http_options);
    return *transport_;
  }

 private:
  std::unique_ptr<http::Transport> transport_;
};

/// Builds the whole command tree; run functions use `app`.
std::unique_ptr<cli::Command> NewRootCommand(App& app);

}  // namespace ostrel::cmd
