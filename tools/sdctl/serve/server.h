// The network side of `sdctl serve`: one thread, one Asio event loop. Each
// accepted connection feeds an iscsi::Connection; SCSI commands run to
// completion inside the loop, so the bench sees one request at a time, in
// the order they arrived, whichever session sent them.
#ifndef TOOLS_SDCTL_SERVE_SERVER_H
#define TOOLS_SDCTL_SERVE_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/iscsi/target.h"

namespace sdctl {

struct ServeOptions {
  std::string listen = "127.0.0.1:3260";
  iscsi::TargetConfig target;
  bool verbose = false;
};

// "ADDR:PORT" or "[ADDR]:PORT". Throws Failure(kUsage).
std::pair<std::string, std::uint16_t> ParseListen(const std::string& text);

class Server {
 public:
  // `ready` is called with the address actually listened on (the port
  // chosen by the system when 0 was asked for). `on_swap` runs on SIGUSR1.
  Server(const ServeOptions& options, iscsi::Backend& backend, std::function<void(const std::string&)> log);
  ~Server();
  // Serves until SIGINT or SIGTERM (or Stop()), then lets the answers
  // already produced go out and closes every connection.
  void Run(const std::function<void(const std::string&)>& ready, const std::function<void()>& on_swap);
  void Stop();
  std::uint64_t Connections() const;

  struct State;  // implementation detail, public for the connections

 private:
  std::unique_ptr<State> state_;
};

}  // namespace sdctl

#endif  // TOOLS_SDCTL_SERVE_SERVER_H
