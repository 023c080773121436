// The inbox's HTTP/1.1 server on Boost.Beast: event-driven, so a connection
// costs a little memory and no thread, and every one is bounded. It knows
// nothing of reports; handlers turn a request into a response.
//
// Bounds: a request's header and body must both arrive before one deadline
// (a client that drips bytes is cut off); the body limit counts decoded
// bytes whatever the framing, and all bodies in flight share one budget;
// request content codings and transfer codings other than chunked are
// refused; a chunk's size line and the trailer fit in a few kilobytes past
// the header limit; a body declared too large is refused before "100
// Continue"; the connections are capped in all and per client address; a
// handler that has not answered by the reply deadline is answered 503 for
// it; a download must keep moving. Every refusal is a JSON error, and one that
// the client may retry says when (Retry-After). The listening socket never
// shares its port (no SO_REUSEPORT).
#ifndef SNAGPOST_INBOX_HTTP_SERVER_H_
#define SNAGPOST_INBOX_HTTP_SERVER_H_

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace inbox {

using Headers = std::vector<std::pair<std::string, std::string>>;

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct HttpLimits {
  std::size_t max_body = 1 << 20;
  // A few routes take larger bodies (a build's linker map): what the
  // largest may be, and, asked with a request's header, what its own may
  // be (0: max_body), given only to a caller its route admits.
  std::size_t max_large_body = 0;
  std::function<std::size_t(const Request& header, const std::string& peer)> body_limit_of;
  std::size_t max_header = 16 * 1024;
  std::size_t body_budget = 64 << 20;                 // bodies of all requests in flight together
  std::chrono::milliseconds request_deadline{10000};  // whole header and body
  std::chrono::milliseconds reply_deadline{5000};     // from the whole request to the handler's answer
  std::chrono::milliseconds write_stall{30000};       // a response that stops moving
  std::size_t max_connections = 10000;
  std::size_t max_connections_per_client = 256;
  std::vector<boost::asio::ip::address> unlimited_peers;  // trusted proxies: many clients behind one address
  int ipv6_prefix = 64;                                   // an IPv6 client is counted by its network of these bits
  std::chrono::milliseconds grace{1500};  // for requests in flight at stop()
  int threads = 4;
  Headers headers;  // sent with every response
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  Headers headers;
  std::string body;
  std::string file;  // when set, the body is this file, streamed
  // When set, the body is made piece by piece as the client takes it (sent
  // chunked): each call appends the next piece to out, and returns false
  // after the last; one that throws ends the connection before the body is
  // complete, so the client sees a failed download. It runs through the
  // server's offload (the work pool), never on the event loop.
  std::function<bool(std::string& out)> stream;
};

// What one client is counted as for caps and rates: an IPv4 address as it
// is, an IPv6 address as its network of ipv6_prefix bits, since one host
// is commonly given a whole /64 and could take an address of it for
// every connection. An IPv4-mapped IPv6 address is its IPv4 address.
boost::asio::ip::address counted_as(const boost::asio::ip::address& address, int ipv6_prefix);

// {"code":status,"error":message}
Response json_error(unsigned status, const std::string& message);
// 503 with Retry-After: the client may try again in that many seconds.
Response busy_error(const std::string& message, int retry_after_seconds = 5);

// The handler answers through reply, at once or later from any thread; an
// answer after the reply deadline is dropped.
using Reply = std::function<void(Response)>;
using Handler = std::function<void(std::shared_ptr<const Request> request, const std::string& peer, Reply reply)>;
// Runs a job away from the event loop; false when it cannot be taken now.
using Offload = std::function<bool(std::function<void()> job)>;
// Told of every request this layer answers itself (a refusal of its
// framing or size, or a handler past its deadline): the peer, the method
// when it was read ("-" when not), the status.
using Refused = std::function<void(const std::string& peer, const std::string& method, unsigned status)>;

// Asked with the header alone when the client waits for "100 Continue"
// before sending its body: an answer goes out instead of the go-ahead, and
// the connection then closes, so no body is invited to an address that
// does not exist or from a caller who would be refused. Nothing: go ahead.
using Screen = std::function<std::optional<Response>(const Request& header, const std::string& peer)>;

class HttpServer {
 public:
  HttpServer(HttpLimits limits, Handler handler, Offload offload, Refused refused = nullptr, Screen screen = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; false with a reason ("address in use") when it cannot.
  bool listen(const std::string& address, int port, std::string& error);
  int port() const { return port_; }
  // Serves on the limits' threads until stop() has run its course.
  void serve();
  // From any thread: no new connections or requests; requests in flight
  // get until the grace period ends, then serve() returns.
  void stop();
  // Connections open now.
  std::size_t connections() const;

  struct State;  // the io_context, acceptor and sessions; server.cpp's own

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_HTTP_SERVER_H_
