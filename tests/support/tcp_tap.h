// A relay on a loopback port that passes each connection on to another port and records what clients sent, to see
// the bytes a proxy receives.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

class TcpTap {
 public:
  /// Listens on a free loopback port and relays to 127.0.0.1:`target_port`; failures throw.
  explicit TcpTap(int target_port);
  /// Stops the relay thread and closes every connection.
  ~TcpTap();
  TcpTap(const TcpTap&) = delete;
  TcpTap& operator=(const TcpTap&) = delete;

  int port() const { return port_; }
  /// What clients sent, one text per connection, in the order the connections came.
  std::vector<std::string> ClientBytes();

 private:
  void run();

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::thread thread_;
};

}  // namespace ostrel::testing
