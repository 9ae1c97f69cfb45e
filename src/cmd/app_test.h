// A test fixture: an App with HOME in a temporary folder and an in-memory keyring.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/app.h"
#include "cmd/helper_config.h"
#include "pkg/secret/keyring.h"
#include "pkg/secret/secret.h"
#include "support/memory_keyring.h"
#include "support/process.h"

namespace ostrel::cmd {

/// What a run of the command tree left.
struct Outcome {
  int code;
  std::string out, err;
};

class AppTest : public ::testing::Test {
 protected:
  /// Runs the whole command tree in-process, with `input` on standard input.
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int columns = app.io.out_columns;  // a test sets it to stand for a terminal of that width
    app.io = cli::IO{&in, &out, &err, columns};
    auto root = NewRootCommand(app);
    int code = cli::Execute(*root, args, app.io);
    return {code, out.str(), err.str()};
  }

  AppTest() {
    app.env.Set("HOME", home.path());
    auto memory = std::make_unique<secret::MemoryKeyring>();
    keyring = memory.get();
    app.keyring = std::move(memory);
  }

  std::string path() const { return home / ".ostrel.yaml"; }
  std::optional<std::string> file() const { return testing::ReadFile(path()); }
  /// The decoded secret stored under `key`, or "<none>".
  std::string stored(const std::string& key) {
    auto it = keyring->items.find({"ostrel", key});
    return it == keyring->items.end() ? "<none>" : secret::Decode(it->second).value();
  }
  AppConfig load() {
    auto c = LoadAppConfig(app);
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(AppConfig{});
  }

  testing::TempDir home;
  App app;
  secret::MemoryKeyring* keyring = nullptr;
};

}  // namespace ostrel::cmd
