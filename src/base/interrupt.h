// SIGINT and SIGTERM as a run sees them. A run that only reads ends at once; while changes are being made, the
// first interrupt stops new ones from starting and lets those already sent finish, and a second aborts them.
#pragma once

namespace ostrel::interrupt {

/// Installs the handlers; main only.
void Install();
/// Interrupts received since Install, counted only while a ChangesGuard lives.
int Count();
/// 130 after SIGINT, 143 after SIGTERM (the first one received); 0 when none came.
int ExitStatus();
/// Whether the progress line is on the terminal, so that an interrupt that ends the process erases it first.
void SetLineShown(bool shown);

/// While one lives, an interrupt is counted instead of ending the process.
class ChangesGuard {
 public:
  ChangesGuard();
  ~ChangesGuard();
  ChangesGuard(const ChangesGuard&) = delete;
  ChangesGuard& operator=(const ChangesGuard&) = delete;
};

/// Tests: counts an interrupt as the handler would under a guard, or forgets every one.
void CountForTest(int signal);
void ResetForTest();

}  // namespace ostrel::interrupt
