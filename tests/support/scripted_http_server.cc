#include "scripted_http_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace tavrel::testing {

ScriptedHttpServer::ScriptedHttpServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
  if (!listener_.ok()) {
    ADD_FAILURE() << "scripted server: " << listener_.error();
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
}

void ScriptedHttpServer::serve() {
  std::map<int, std::string> pending;  // connection -> bytes read, not yet a request
  while (!stop_) {
    std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
    for (const auto& [fd, bytes] : pending) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int conn = listener_.accept();
      if (conn >= 0) {
        pending[conn];
        ++connections_;
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        pending.erase(fd);
        continue;
      }
      std::string& bytes = pending[fd];
      bytes.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = bytes.find("\r\n\r\n")) != std::string::npos;) {
        bytes.erase(0, end + 4);
        const std::size_t index = static_cast<std::size_t>(requests_++);
        const Reply reply = index < replies_.size() ? replies_[index] : Reply{};
        if (write(fd, reply.bytes.data(), reply.bytes.size()) < 0) ADD_FAILURE() << "scripted write";
        if (reply.close) {
          close(fd);
          pending.erase(fd);
          break;
        }
      }
    }
  }
  for (const auto& [fd, bytes] : pending) close(fd);
}

}  // namespace tavrel::testing
