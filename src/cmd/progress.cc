#include "cmd/progress.h"

#include "base/interrupt.h"
#include "cli/safe_output.h"

namespace ostrel::cmd {

void Progress::Count(std::string_view what, std::size_t done, std::size_t total) {
  if (!enabled_) return;
  const bool phase = total == 0;
  if (phase && what == what_raw_ && shown_) return;  // shown as it is
  if (what != what_raw_ || (done == 0 && !phase)) {
    // A count that starts again from 0 starts afresh; another phase of the same wait goes on from the first.
    if (what_raw_.empty() || what == what_raw_) {
      Clear();
      started_ = now_();
    }
    // The line is written around the output filter, so it escapes its own text.
    what_raw_ = std::string(what);
    what_ = cli::EscapeControls(what);
  }
  if (!phase && done >= total) {
    Clear();
    what_.clear();
    what_raw_.clear();
    return;
  }
  if (now_() - started_ < kDelay) return;
  // Back to the line's start, the text and count, then the rest of the line wiped.
  *err_ << "\r" << what_;
  if (!phase) *err_ << " " << done << "/" << total;
  *err_ << "\x1b[K" << std::flush;
  shown(true);
}

void Progress::Note(std::string_view text, bool only_on_terminal) {
  if (text.empty()) return Clear();
  if (!enabled_) {
    if (only_on_terminal) return;
    *err_ << cli::EscapeControls(text) << "\n" << std::flush;
    return;
  }
  *err_ << "\r" << cli::EscapeControls(text) << "\x1b[K" << std::flush;
  shown(true);
}

void Progress::Clear() {
  if (!shown_) return;
  *err_ << "\r\x1b[K" << std::flush;
  shown(false);
}

void Progress::shown(bool on) {
  shown_ = on;
  // An interrupt that ends the process at once erases the line itself.
  interrupt::SetLineShown(on);
}

std::function<void(std::string_view, std::size_t, std::size_t)> Progress::Callback() {
  if (!enabled_) return nullptr;
  return [this](std::string_view what, std::size_t done, std::size_t total) { Count(what, done, total); };
}

}  // namespace ostrel::cmd
