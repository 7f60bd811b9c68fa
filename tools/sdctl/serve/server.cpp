/*
 * Runs the TCP side of the iSCSI target on one Asio io_context. State owns the portal, the
 * acceptor, the signal set and the set of live Links. Accept creates one Link per connection; each
 * Link reads chunks, feeds them to its iscsi::Connection, and queues the bytes it produces for
 * writes in order. SIGUSR1 calls the swap callback and re-arms; SIGINT and SIGTERM call StopAll,
 * which closes the acceptor, cancels the signals and asks every link to finish. io.run, and so
 * Run, returns once no handler is left pending.
 */
#include "tools/sdctl/serve/server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <asio.hpp>
#include <csignal>
#include <deque>
#include <set>
#include <vector>

#include "tools/sdctl/exit_status.h"

namespace sdctl {
namespace {

// Each read hands up to 256 KiB to the protocol engine.
constexpr std::size_t kReadChunk = 256 * 1024;

class Link;
using LinkPtr = std::shared_ptr<Link>;

}  // namespace

struct Server::State {
  // The portal receives the log only with --verbose. State keeps it regardless, for signal
  // messages.
  State(const ServeOptions& o, iscsi::Backend& backend, std::function<void(const std::string&)> l)
      : options(o), portal(o.target, backend), log(std::move(l)), acceptor(io), signals(io) {
    if (options.verbose) portal.log = log;
  }
  ServeOptions options;
  iscsi::Portal portal;
  std::function<void(const std::string&)> log;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  asio::signal_set signals;
  // Holds a strong reference to every open Link. Shut removes it.
  std::set<LinkPtr> links;
  // Once set, new sockets are dropped, and each link stops reading after its current chunk.
  bool stopping = false;
  std::uint64_t accepted = 0;

  void Accept();
  void WaitForSignal(const std::function<void()>& on_swap);
  void StopAll();
};

namespace {

// One TCP connection and its protocol engine.
class Link : public std::enable_shared_from_this<Link> {
 public:
  // The Connection receives the local address string the client reached, as the portal address.
  Link(Server::State& server, asio::ip::tcp::socket socket, const std::string& portal_address)
      : server_(server), socket_(std::move(socket)), connection_(server.portal, portal_address) {}

  void Start() { Read(); }

  // Ends the connection once what is queued has gone out.
  void Finish() {
    // With open_ false, the write completion shuts the socket as soon as the queue drains.
    open_ = false;
    if (!writing_) Shut();
  }

 private:
  // Initiators that leave Nagle's algorithm on hold the tail of a large PDU
  // until the previous segment is acknowledged; acknowledging at once keeps
  // a write from waiting out the delayed-acknowledgement timer. Linux turns
  // quick acknowledgement off again by itself, so it is asked for before
  // every read.
  void QuickAck() {
    // A failure of setsockopt is ignored.
    int on = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  void Read() {
    QuickAck();
    // The handler holds `self`, so the Link outlives its removal from `links` while a read is
    // pending.
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buffer_), [self](const asio::error_code& error, std::size_t n) {
      if (error) {
        // Dropped, perhaps in the middle of a command: what it had not sent
        // in full never reached the driver and is forgotten with it.
        self->Shut();
        return;
      }
      std::vector<std::uint8_t> out;
      // Receive may both produce reply bytes and ask to end the connection. The bytes are queued
      // first, so they still go out before Finish shuts the socket.
      const bool keep = self->connection_.Receive(std::span<const std::uint8_t>(self->buffer_.data(), n), out);
      if (!out.empty()) self->Queue(std::move(out));
      if (!keep || self->server_.stopping) {
        self->Finish();
        return;
      }
      // The next read starts only after this chunk's commands have run, so a connection's commands
      // reach the backend in arrival order.
      self->Read();
    });
  }

  void Queue(std::vector<std::uint8_t> bytes) {
    queue_.push_back(std::move(bytes));
    // Only one async_write is in flight at a time. Later replies wait in queue_, which keeps their
    // order.
    if (!writing_) Write();
  }

  void Write() {
    writing_ = true;
    auto self = shared_from_this();
    // The buffer refers to the front vector. It stays valid because the vector is popped only
    // here, in the completion handler, and push_back on a deque does not move existing elements.
    asio::async_write(socket_, asio::buffer(queue_.front()), [self](const asio::error_code& error, std::size_t) {
      // The finished buffer is dropped even when the write failed.
      self->queue_.pop_front();
      self->writing_ = false;
      if (error) {
        self->Shut();
        return;
      }
      if (!self->queue_.empty()) {
        self->Write();
      } else if (!self->open_) {
        self->Shut();
      }
    });
  }

  void Shut() {
    // Shut can be reached several times. Closing cancels pending operations, whose handlers then
    // see an error and call Shut again.
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // This drops the set's reference. The `self` held by the running handler keeps the Link alive
    // until that handler returns.
    server_.links.erase(shared_from_this());
  }

  Server::State& server_;
  asio::ip::tcp::socket socket_;
  iscsi::Connection connection_;
  std::array<std::uint8_t, kReadChunk> buffer_{};
  std::deque<std::vector<std::uint8_t>> queue_;
  bool writing_ = false;
  bool open_ = true;
  bool closed_ = false;
};

std::string Address(const asio::ip::tcp::endpoint& endpoint) {
  // IPv6 addresses are bracketed, as in "[::1]:3260", the same form ParseListen accepts.
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

void Server::State::Accept() {
  acceptor.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
    // On an error, including the acceptor being closed by StopAll, no new accept is posted, which
    // lets io.run finish.
    if (error || stopping) return;
    ++accepted;
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // With a wildcard listen address, this gives the concrete address the client reached, which
    // becomes the link's portal address.
    const auto local = socket.local_endpoint(ignored);
    if (options.verbose) log(fmt::format("connection from {}", Address(socket.remote_endpoint(ignored))));
    auto link = std::make_shared<Link>(*this, std::move(socket), Address(local));
    links.insert(link);
    link->Start();
    // Re-arms for the next connection.
    Accept();
  });
}

void Server::State::WaitForSignal(const std::function<void()>& on_swap) {
  signals.async_wait([this, on_swap](const asio::error_code& error, int number) {
    // StopAll's cancel arrives here as an error, so waiting ends.
    if (error) return;
    if (number == SIGUSR1) {
      if (on_swap) on_swap();
      // Only SIGUSR1 re-arms. SIGINT and SIGTERM lead to a single StopAll.
      WaitForSignal(on_swap);
      return;
    }
    log(fmt::format("signal {}: finishing", number));
    StopAll();
  });
}

void Server::State::StopAll() {
  stopping = true;
  asio::error_code ignored;
  acceptor.close(ignored);
  signals.cancel(ignored);
  // Iterates over a copy, because Finish can call Shut, which erases from `links`.
  const std::set<LinkPtr> current = links;
  for (const LinkPtr& link : current) link->Finish();
}

std::pair<std::string, std::uint16_t> ParseListen(const std::string& text) {
  // The last colon separates the port, so an IPv6 address keeps its own colons. "[::1]:3260" gives
  // host "::1" and port 3260.
  const std::size_t colon = text.rfind(':');
  // Refuses text with no colon, with an empty host, or with an empty port.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw Failure(ExitStatus::kUsage, fmt::format("--listen {}: ADDR:PORT", text));
  std::string host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(text.substr(colon + 1), &used);
    // `used` rejects trailing characters such as "3260x". Port 0 is allowed; the system then picks
    // a port.
    if (used != text.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    throw Failure(ExitStatus::kUsage, fmt::format("--listen {}: the port is a number up to 65535", text));
  }
  return {host, static_cast<std::uint16_t>(port)};
}

Server::Server(const ServeOptions& options, iscsi::Backend& backend, std::function<void(const std::string&)> log)
    : state_(std::make_unique<State>(options, backend, std::move(log))) {}

Server::~Server() = default;

void Server::Run(const std::function<void(const std::string&)>& ready, const std::function<void()>& on_swap) {
  const auto [host, port] = ParseListen(state_->options.listen);
  asio::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) throw Failure(ExitStatus::kUsage, fmt::format("--listen {}: {}", state_->options.listen, error.message()));
  const asio::ip::tcp::endpoint endpoint(address, port);
  state_->acceptor.open(endpoint.protocol(), error);
  // reuse_address lets a restarted server bind while old connections on the port are still in
  // TIME_WAIT.
  if (!error) state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) state_->acceptor.bind(endpoint, error);
  if (!error) state_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    throw Failure(ExitStatus::kFileError,
                  fmt::format("cannot listen on {}: {}", state_->options.listen, error.message()));
  // Signals and the first accept are set up before `ready`, so a client that connects right after
  // hearing the address is served once io.run starts.
  state_->signals.add(SIGINT);
  state_->signals.add(SIGTERM);
  state_->signals.add(SIGUSR1);
  state_->WaitForSignal(on_swap);
  state_->Accept();
  // local_endpoint reports the real port when 0 was requested.
  ready(Address(state_->acceptor.local_endpoint()));
  state_->io.run();
}

void Server::Stop() {
  // Posting makes StopAll run inside the event loop rather than on the caller's thread.
  asio::post(state_->io, [this] { state_->StopAll(); });
}

std::uint64_t Server::Connections() const { return state_->accepted; }

}  // namespace sdctl
