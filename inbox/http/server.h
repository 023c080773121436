// The inbox's HTTP/1.1 server on Boost.Beast: event-driven, so a connection
// costs a little memory and no thread, and every one is bounded. It knows
// nothing of reports; handlers turn a request into a response.
//
// Bounds: a request's header and body must both arrive before one deadline
// (a client that drips bytes is cut off); the body limit counts decoded
// bytes whatever the framing; request content codings are refused; a body
// declared too large is refused before "100 Continue"; the number of open
// connections is capped; a download must keep moving. Every refusal is a
// JSON error. The listening socket never shares its port (no SO_REUSEPORT).
#ifndef SNAGPOST_INBOX_HTTP_SERVER_H_
#define SNAGPOST_INBOX_HTTP_SERVER_H_

#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace inbox {

struct HttpLimits {
  std::size_t max_body = 1 << 20;
  std::size_t max_header = 16 * 1024;
  std::chrono::milliseconds request_deadline{10000};  // whole header and body
  std::chrono::milliseconds write_stall{30000};       // a response that stops moving
  std::size_t max_connections = 10000;
  std::chrono::milliseconds grace{2000};  // for requests in flight at stop()
  int threads = 4;
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string file;  // when set, the body is this file, streamed
  // When set, the body is made piece by piece as the client takes it (sent
  // chunked): each call appends the next piece to out, and returns false
  // after the last. It runs on the connection's own thread.
  std::function<bool(std::string& out)> stream;
};

// {"code":status,"error":message}
Response json_error(unsigned status, const std::string& message);

// The handler answers through reply, at once or later from any thread.
using Reply = std::function<void(Response)>;
using Handler = std::function<void(const Request& request, const std::string& peer, Reply reply)>;

class HttpServer {
 public:
  HttpServer(HttpLimits limits, Handler handler);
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

  struct State;  // the io_context, acceptor and sessions; http_server.cpp's own

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_HTTP_SERVER_H_
