// One line on standard error that counts a long fan-out while it runs, shown only on a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace ostrel::cmd {

/// Reports "Listing webhooks 340/1000" and the like, rewritten in place; nothing when not enabled.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  /// Quick runs show nothing: the line first appears this long after a count began.
  static constexpr std::chrono::milliseconds kDelay{250};

  Progress(std::ostream* err, bool enabled, std::function<Clock::time_point()> now = Clock::now)
      : err_(err), enabled_(enabled), now_(std::move(now)) {}

  bool Enabled() const { return enabled_; }
  /// No line from now on, as output for scripts wants.
  void Disable() {
    Clear();
    enabled_ = false;
  }
  /// `done` of `total` items of `what`; at done == total the line is erased. A total of 0 shows `what` alone, for a
  /// phase whose total is not known yet ("Listing repositories (page 2)"). A new `what` while a line is going on
  /// continues it: the delay counts from the first.
  void Count(std::string_view what, std::size_t done, std::size_t total);
  /// What the run waits for ("rate limited by HOST: waiting 30 s"): on the progress line where there is one, else
  /// as a line of standard error, so that a long pause is never unexplained. An empty text ends the note.
  void Note(std::string_view text, bool only_on_terminal = false);
  /// Erases the line, if shown, so that a line of output can be printed; the next count draws it again.
  void Clear();
  /// A callback for the API clients, or nothing when not enabled.
  std::function<void(std::string_view, std::size_t, std::size_t)> Callback();

 private:
  void shown(bool on);
  std::ostream* err_;
  bool enabled_;
  std::function<Clock::time_point()> now_;
  std::string what_raw_;  // as the caller gave it
  std::string what_;      // as shown
  Clock::time_point started_;
  bool shown_ = false;
};

}  // namespace ostrel::cmd
