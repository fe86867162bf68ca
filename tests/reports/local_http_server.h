// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the update check's tests: fixed answers by path,
// optionally gzip-encoded, one connection at a time, every request head recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillery::test {

class LocalHttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::string extraHeaders;  // each ending in "\r\n"
    bool gzip = false;
    // Held back, the connection open, until release(): a check still waiting for the site.
    bool hold = false;
    // The body one byte at a time, this many milliseconds apart: a site that trickles.
    int dripMs = 0;
  };

  LocalHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  void route(const std::string& path, Response response) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(response);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Sends the held answers (and those asked for later) at once.
  void release() { released_ = true; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // An address on which nothing listens: a port this process keeps bound without listening, so
  // connections are refused and no other test running meanwhile can take the port and leave a
  // request unanswered.
  static std::string DeadBase() {
    static const int port = [] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      return static_cast<int>(ntohs(addr.sin_port));  // fd stays open for the whole run
    }();
    return "http://127.0.0.1:" + std::to_string(port);
  }

  static std::string Gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t sp1 = head.find(' ');
    const std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
    Response r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(head);
      auto it = routes_.find(path);
      if (it != routes_.end()) {
        r = it->second;
      } else {
        r.status = 404;
        r.body = "<html><body>Not Found</body></html>";
      }
    }
    // Until released, or until the client gives up and closes the connection.
    while (r.hold && !released_) {
      if (stop_) return;
      pollfd p{client, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 20) > 0 && ::recv(client, &c, 1, MSG_PEEK) <= 0) return;
    }
    const std::string body = r.gzip ? Gzip(r.body) : r.body;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                      " X\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n" + r.extraHeaders +
                      (r.gzip ? "Content-Encoding: gzip\r\n" : "") + "\r\n" + body;
    std::size_t sent = 0;
    const std::size_t headLength = out.size() - body.size();
    while (sent < out.size()) {
      if (stop_) return;
      std::size_t chunk = out.size() - sent;
      if (r.dripMs > 0) {
        if (sent < headLength) {
          chunk = headLength - sent;
        } else {
          chunk = 1;
          ::poll(nullptr, 0, r.dripMs);
        }
      }
      ssize_t n = ::send(client, out.data() + sent, chunk, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::vector<std::string> requests_;
};

}  // namespace quillery::test
