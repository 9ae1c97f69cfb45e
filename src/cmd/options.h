// A command's flags read into its options record when it runs: each flag is defined once, with the field it fills,
// and the run function gets the filled record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/commands.h"

namespace ostrel::cmd {

template <class O>
class OptionsOf {
 public:
  using RunWith = Status (*)(App& app, cli::Command& cmd, const O& opts);

  explicit OptionsOf(cli::Command& cmd) : cmd_(cmd) {}

  cli::Flag& String(std::string name, char shorthand, std::string usage, std::string O::*field) {
    cli::Flag& f = cmd_.Flags().String(name, shorthand, "", std::move(usage));
    Inherited(std::move(name), field);
    return f;
  }
  /// A text flag that may be given more than once; the field gets every value, in order.
  cli::Flag& Strings(std::string name, char shorthand, std::string usage, std::vector<std::string> O::*field) {
    cli::Flag& f = cmd_.Flags().String(name, shorthand, "", std::move(usage));
    readers_.push_back([name = std::move(name), field](cli::Command& cmd, O& o) {
      if (cli::Flag* flag = cmd.LookupFlag(name)) o.*field = flag->values;
    });
    return f;
  }
  cli::Flag& Bool(std::string name, char shorthand, std::string usage, bool O::*field) {
    cli::Flag& f = cmd_.Flags().Bool(name, shorthand, false, std::move(usage));
    Inherited(std::move(name), field);
    return f;
  }
  cli::Flag& Int64(std::string name, char shorthand, std::string usage, std::int64_t O::*field) {
    cli::Flag& f = cmd_.Flags().Int64(name, shorthand, 0, std::move(usage));
    Inherited(std::move(name), field);
    return f;
  }
  /// A flag defined elsewhere, such as the root's --no-header. A flag that cannot be read leaves the field as the
  /// record's default has it.
  template <class T>
  void Inherited(std::string name, T O::*field) {
    readers_.push_back([name = std::move(name), field](cli::Command& cmd, O& o) {
      if constexpr (std::is_same_v<T, bool>) {
        if (auto v = cmd.GetBool(name)) o.*field = *v;
      } else if constexpr (std::is_same_v<T, std::string>) {
        if (auto v = cmd.GetString(name)) o.*field = *v;
      } else {
        if (auto v = cmd.GetInt64(name)) o.*field = *v;
      }
    });
  }

  /// Makes the command run `fn` with the record filled from this run's flags and positional words (`O::Args`).
  void Run(App& app, RunWith fn) {
    cmd_.run = [&app, fn, readers = readers_](cli::Command& cmd, const Args& args) {
      O o;
      if constexpr (requires { o.Args; }) o.Args = args;
      for (const auto& read : readers) read(cmd, o);
      return fn(app, cmd, o);
    };
  }

 private:
  cli::Command& cmd_;
  std::vector<std::function<void(cli::Command&, O&)>> readers_;
};

}  // namespace ostrel::cmd
