#include "base/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace ostrel::interrupt {

namespace {

std::atomic<int> g_count{0};
std::atomic<int> g_first{0};
std::atomic<int> g_guards{0};
std::atomic<bool> g_line{false};

// Only what is safe in a signal handler: atomics, write and _exit.
void say(const char* text) {
  if (g_line.load()) (void)!write(STDERR_FILENO, "\r\x1b[K", 4);
  (void)!write(STDERR_FILENO, text, std::strlen(text));
}

void onSignal(int sig) {
  if (g_guards.load() == 0) {
    if (g_line.load()) (void)!write(STDERR_FILENO, "\r\x1b[K", 4);
    _exit(128 + sig);
  }
  int none = 0;
  g_first.compare_exchange_strong(none, sig);
  if (g_count.fetch_add(1) == 0) {
    say("\nInterrupt received: no new change is started; the requests already sent are finishing. Interrupt again "
        "to abort them.\n");
  } else {
    say("\nInterrupt received again: aborting the requests in flight.\n");
  }
}

}  // namespace

void Install() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait in poll ends at once and the loop sees the interrupt.
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int Count() { return g_count.load(); }

int ExitStatus() {
  int sig = g_first.load();
  return sig == 0 ? 0 : 128 + sig;
}

void SetLineShown(bool shown) { g_line.store(shown); }

ChangesGuard::ChangesGuard() { g_guards.fetch_add(1); }
ChangesGuard::~ChangesGuard() { g_guards.fetch_sub(1); }

void CountForTest(int signal) {
  int none = 0;
  g_first.compare_exchange_strong(none, signal);
  g_count.fetch_add(1);
}

void ResetForTest() {
  g_count.store(0);
  g_first.store(0);
}

}  // namespace ostrel::interrupt
