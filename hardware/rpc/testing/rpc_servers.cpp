#include "hardware/rpc/testing/rpc_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace quenrith::hardware::testing {
namespace {

using namespace std::chrono_literals;

// Port and address are stored in network byte order. Port 0, when bound, asks the system to choose
// a free one.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  std::uint16_t port = 0;
  // getsockname() overwrites `address` with the port the system chose; if either call fails, the
  // result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  // This is a real connection, closed at once, so the server probed sees a client that sends
  // nothing.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

StandInRpcServer::StandInRpcServer(const std::string& mode, const std::vector<std::string>& environment) {
  // The program run is `env`, which takes NAME=value arguments first and then the command, so the
  // settings reach the script without changing the test's own environment.
  std::vector<std::string> args{"QUENRITH_RPC_STAND_IN=" + mode,
                                "QUENRITH_RPC_STAND_IN_LOG=" + (scratch_.path() / "log").string()};
  args.insert(args.end(), environment.begin(), environment.end());
  const auto port_file = scratch_.path() / "port";
  args.insert(args.end(), {"python3", QUENRITH_SOURCE_DIR "/tests/kit/rpc_server_stand_in.py", "--port-file",
                           port_file.string()});
  process_ = std::make_unique<platform::BackgroundProcess>(platform::Command{.program = "/usr/bin/env", .args = args});
  // 1000 tries 10 ms apart make the ten seconds; a process that exits early ends the wait.
  for (int i = 0; i < 1000 && !process_->finished(); ++i) {
    std::ifstream in(port_file);
    unsigned port = 0;
    // A file that is missing or still empty fails the extraction, and the loop tries again.
    if (in >> port && port > 0 && port < 65536) {
      port_ = static_cast<std::uint16_t>(port);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string StandInRpcServer::log() const { return quenrith::testing::read_file(scratch_.path() / "log"); }

std::string StandInRpcServer::log_after_closing(int connections) const {
  std::string text;
  // At most 500 waits of 10 ms. When they run out, the latest log is returned all the same, so the
  // caller has to check its contents.
  for (int i = 0; i < 500; ++i) {
    text = log();
    int closed = 0;
    for (std::size_t at = text.find("closed "); at != std::string::npos; at = text.find("closed ", at + 1)) ++closed;
    if (closed >= connections) break;
    std::this_thread::sleep_for(10ms);
  }
  return text;
}

RealRpcServer::RealRpcServer(const std::filesystem::path& program) {
  const std::uint16_t port = unused_port();
  process_ = std::make_unique<platform::BackgroundProcess>(platform::Command{
      .program = program.string(), .args = {"-H", "127.0.0.1", "-p", std::to_string(port), "-t", "1"}});
  // 300 tries 100 ms apart, cut short if the program exits.
  for (int i = 0; i < 300 && !process_->finished(); ++i) {
    if (accepts(port)) {
      port_ = port;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::string RealRpcServer::output() const {
  const auto outcome = process_->outcome();
  // Empty while there is no outcome yet, and also when the outcome is an error.
  if (!outcome || !outcome->has_value()) return {};
  // All of stdout comes first, then all of stderr, so the order between the two is lost.
  return (*outcome)->stdout_bytes + (*outcome)->stderr_bytes;
}

}  // namespace quenrith::hardware::testing
