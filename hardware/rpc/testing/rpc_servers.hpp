// RPC servers for the tests: the test kit's stand-in (tests/kit/rpc_server_stand_in.py) in one
// of its modes, or a real rpc-server, each on a port of localhost, stopped with its process
// group when destroyed. Test-only; single-threaded use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/background_process.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::hardware::testing {

// A port of 127.0.0.1 nothing listened on a moment ago (bound, then let go).
std::uint16_t unused_port();

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(std::uint16_t port);

class StandInRpcServer {
 public:
  // `environment`: "NAME=value" settings beside the mode (see the script's docstring).
  explicit StandInRpcServer(const std::string& mode, const std::vector<std::string>& environment = {});

  // The port, once the stand-in listens; 0 when it did not within ten seconds.
  std::uint16_t port() const { return port_; }
  // The commands it logged, one a line.
  std::string log() const;
  // The log once `connections` connections have closed (waiting up to five seconds): a command
  // without a reply, and the close, are logged after the client has moved on.
  std::string log_after_closing(int connections) const;
  // Whether it is still running (it exits only by dying, as on a tensor outside its buffer).
  bool running() const { return !process_->finished(); }

 private:
  quenrith::testing::TempDir scratch_;
  std::unique_ptr<platform::BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

class RealRpcServer {
 public:
  // `program` on an unused port with one thread; `port()` is 0 when it did not listen within
  // half a minute.
  explicit RealRpcServer(const std::filesystem::path& program);

  std::uint16_t port() const { return port_; }
  void stop() { process_->stop(); }
  // What it printed, once stopped.
  std::string output() const;

 private:
  std::unique_ptr<platform::BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace quenrith::hardware::testing
