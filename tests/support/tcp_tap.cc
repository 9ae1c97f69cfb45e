#include "support/tcp_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/process.h"

namespace ostrel::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Writes all of `data`; false when the peer has gone.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, kNoSignal);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

TcpTap::TcpTap(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      !ClosedOnExecPipe(wake_)) {
    if (listen_fd_ >= 0) close(listen_fd_);
    throw std::runtime_error("tcp tap: cannot listen");
  }
  fcntl(listen_fd_, F_SETFD, FD_CLOEXEC);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

TcpTap::~TcpTap() {
  stop_ = true;
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::vector<std::string> TcpTap::ClientBytes() {
  std::lock_guard lock(mu_);
  return sent_;
}

void TcpTap::run() {
  struct Pair {
    int client, server;
    std::size_t index;
  };
  std::vector<Pair> pairs;
  char buf[65536];
  while (!stop_) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    const std::size_t polled = pairs.size();  // a connection accepted now is polled from the next round on
    if (fds[1].revents & POLLIN) {
      int client = accept(listen_fd_, nullptr, nullptr);
      if (client >= 0) {
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = loopback(target_port_);
        if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          std::lock_guard lock(mu_);
          sent_.emplace_back();
          pairs.push_back({client, server, sent_.size() - 1});
        } else {
          if (server >= 0) close(server);
          close(client);
        }
      }
    }
    std::vector<Pair> open;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Pair& p = pairs[i];
      bool alive = true;
      if (i >= polled) {
        open.push_back(p);
        continue;
      }
      for (int side = 0; side < 2 && alive; ++side) {
        const pollfd& f = fds[2 + 2 * i + side];
        if (f.revents == 0) continue;
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          alive = false;
          break;
        }
        if (side == 0) {
          std::lock_guard lock(mu_);
          sent_[p.index].append(buf, static_cast<std::size_t>(n));
        }
        alive = writeAll(side == 0 ? p.server : p.client, buf, static_cast<std::size_t>(n));
      }
      if (alive) {
        open.push_back(p);
      } else {
        close(p.client);
        close(p.server);
      }
    }
    pairs = std::move(open);
  }
  for (const auto& p : pairs) {
    close(p.client);
    close(p.server);
  }
}

}  // namespace ostrel::testing
