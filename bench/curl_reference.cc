// The floor of the listing benchmark's CPU time: the same requests through libcurl's multi interface alone, with
// nothing decoded or printed, so what ostrel spends above it is its own. It drives curl as the transport does: an
// event loop that polls the sockets curl names and hands each one that is ready to curl_multi_socket_action (the
// loop of curl_multi_perform and curl_multi_poll costs more: it looks at every transfer on every wake-up).
//
//   curl_reference FILE [MAX_IN_FLIGHT]
//
// FILE holds one GET per line: the URL, then its headers ("Name: value"), separated by tabs. At most MAX_IN_FLIGHT
// (10) go at once. Bodies are counted and dropped. Prints "REQUESTS requests, BYTES bytes"; exits 1 when a request
// failed or answered outside 2xx.
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Job {
  std::string url;
  std::vector<std::string> headers;
};

std::size_t drop(char*, std::size_t size, std::size_t n, void* bytes) {
  *static_cast<std::size_t*>(bytes) += size * n;
  return size * n;
}

int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto& sockets = *static_cast<std::map<curl_socket_t, int>*>(user);
  if (what == CURL_POLL_REMOVE) {
    sockets.erase(fd);
  } else {
    sockets[fd] = what;
  }
  return 0;
}

using Clock = std::chrono::steady_clock;

int onTimer(CURLM*, long ms, void* user) {
  auto& timer = *static_cast<std::optional<Clock::time_point>*>(user);
  if (ms < 0) {
    timer.reset();
  } else {
    timer = Clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: curl_reference FILE [MAX_IN_FLIGHT]\n");
    return 2;
  }
  std::vector<Job> jobs;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    Job job;
    std::size_t at = 0;
    for (std::size_t tab = line.find('\t');; tab = line.find('\t', at)) {
      std::string field = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
      if (job.url.empty()) {
        job.url = field;
      } else {
        job.headers.push_back(field);
      }
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (!job.url.empty()) jobs.push_back(std::move(job));
  }
  const std::size_t max_in_flight = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  std::map<curl_socket_t, int> sockets;  // what curl waits for on each
  std::optional<Clock::time_point> timer;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &sockets);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &timer);

  std::vector<CURL*> idle;  // handles of finished transfers, reused as the transport does
  std::size_t next = 0, in_flight = 0, done = 0, bytes = 0;
  bool failed = false;
  auto start = [&](const Job& job) {
    CURL* e = nullptr;
    if (!idle.empty()) {
      e = idle.back();
      idle.pop_back();
    } else {
      e = curl_easy_init();
    }
    curl_slist* headers = nullptr;
    for (const auto& h : job.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(e, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_PRIVATE, headers);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &drop);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes);
    curl_multi_add_handle(multi, e);
    ++in_flight;
  };
  auto collect = [&] {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      if (msg->data.result != CURLE_OK || status < 200 || status > 299) failed = true;
      curl_slist* headers = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &headers);
      curl_multi_remove_handle(multi, e);
      curl_slist_free_all(headers);
      curl_easy_reset(e);
      idle.push_back(e);
      --in_flight;
      ++done;
      if (next < jobs.size()) start(jobs[next++]);
    }
  };

  while (next < jobs.size() && in_flight < max_in_flight) start(jobs[next++]);
  std::vector<pollfd> fds;
  while (in_flight > 0) {
    int wait = 100;
    if (timer) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, wait));
    }
    fds.clear();
    for (const auto& [fd, what] : sockets) {
      short ev = 0;
      if (what & CURL_POLL_IN) ev |= POLLIN;
      if (what & CURL_POLL_OUT) ev |= POLLOUT;
      fds.push_back(pollfd{fd, ev, 0});
    }
    int n = poll(fds.data(), fds.size(), wait);
    int running = 0;
    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
      short r = fds[i].revents;
      if (r == 0) continue;
      int ev = 0;
      if (r & (POLLIN | POLLHUP)) ev |= CURL_CSELECT_IN;
      if (r & POLLOUT) ev |= CURL_CSELECT_OUT;
      if (r & (POLLERR | POLLNVAL)) ev |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fds[i].fd, ev, &running);
    }
    if (timer && Clock::now() >= *timer) {
      timer.reset();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    collect();
  }
  for (CURL* e : idle) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  std::printf("%zu requests, %zu bytes\n", done, bytes);
  return failed ? 1 : 0;
}
