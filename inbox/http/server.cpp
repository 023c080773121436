#include "inbox/http/server.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "inbox/log.h"

namespace inbox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

net::ip::address counted_as(const net::ip::address& address, int ipv6_prefix) {
  if (!address.is_v6()) return address;
  const net::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6);
  return net::ip::make_network_v6(v6, static_cast<unsigned short>(ipv6_prefix)).canonical().address();
}

Response json_error(unsigned status, const std::string& message) {
  Response r;
  r.status = status;
  r.body = nlohmann::json{{"code", status}, {"error", message}}.dump();
  return r;
}

Response busy_error(const std::string& message, int retry_after_seconds) {
  Response r = json_error(503, message);
  r.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
  return r;
}

namespace {

class Session;

// What the read buffer may hold beyond a header: a chunk's size line with
// its extensions, or the trailer, is parsed only once it is whole, so
// without a ceiling one endless line would be read into memory for good.
constexpr std::size_t kChunkLineAllowance = 4096;

// The answer to a connection over a cap: written, then the connection is
// drained for a moment so the client reads it rather than a reset.
std::string refusal_bytes() {
  const std::string body =
      nlohmann::json{{"code", 503}, {"error", "too many connections; try again later"}}.dump();
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 5\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A peer's address as one key, an IPv4-mapped IPv6 address as IPv4.
net::ip::address plain(net::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(HttpLimits l, Handler h, Offload o, Refused r, Screen s)
      : limits(std::move(l)),
        handler(std::move(h)),
        offload(std::move(o)),
        refused(std::move(r)),
        screen(std::move(s)) {}
  HttpLimits limits;
  Handler handler;
  Offload offload;
  Refused refused;
  Screen screen;
  net::io_context io;
  // Accepting, stopping and closing the acceptor all run on one strand.
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(io)};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer retry{accept_strand};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> refusing{0};
  std::atomic<std::size_t> body_bytes{0};
  std::mutex sessions_mutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::map<net::ip::address, std::size_t> per_client;  // under sessions_mutex

  void accept();
  void admit(tcp::socket socket);
  void refuse_connection(tcp::socket socket);
  void shut_down();
  void wait_for_sessions(std::shared_ptr<net::steady_timer> timer, std::chrono::steady_clock::time_point until);

  // Takes n bytes of the body budget; false when they are not there.
  bool reserve(std::size_t n) {
    std::size_t used = body_bytes.load();
    do {
      if (used + n > limits.body_budget) return false;
    } while (!body_bytes.compare_exchange_weak(used, used + n));
    return true;
  }
  void release(std::size_t n) { body_bytes -= n; }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<HttpServer::State> state, std::optional<net::ip::address> counted)
      : stream_(std::move(socket)), state_(std::move(state)), counted_(counted), reply_timer_(stream_.get_executor()) {
    beast::error_code ec;
    peer_ = plain(stream_.socket().remote_endpoint(ec).address()).to_string();
    buffer_.max_size(state_->limits.max_header + kChunkLineAllowance);
  }
  ~Session() {
    release_budget();
    release_slot();
    std::lock_guard<std::mutex> lock(state_->sessions_mutex);
    state_->sessions.erase(this);
  }

  void start() {
    {
      std::lock_guard<std::mutex> lock(state_->sessions_mutex);
      state_->sessions.emplace(this, weak_from_this());
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

  // After the last thread has left the io_context: ends the connection, so
  // its pending operations complete and release it.
  void abandon() {
    beast::error_code ec;
    stream_.socket().close(ec);
    stream_.cancel();
    reply_timer_.cancel();
  }

  // At stop: a connection that waits for a new request is closed now; one
  // with a request in flight finishes it.
  void close_if_waiting() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_) self->close();
    });
  }

 private:
  const HttpLimits& limits() const { return state_->limits; }

  void read_request() {
    if (state_->stopping) return close();
    // What the last request needed is given back before the next one.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->body_limit(std::max(limits().max_body, limits().max_large_body));
    body_limit_ = limits().max_body;
    parser_->header_limit(static_cast<std::uint32_t>(limits().max_header));
    // One point in time for header and body together: dripping bytes
    // does not move it.
    stream_.expires_after(limits().request_deadline);
    waiting_ = buffer_.size() == 0;
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  void on_header(beast::error_code ec) {
    waiting_ = false;
    if (ec == http::error::header_limit) return refuse(431, "the request's header is over its limit");
    // The parser checks a declared length against the limit with the header.
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::bad_descriptor) {
      return close();
    }
    if (ec) return refuse(400, "the request is not HTTP/1.1: " + ec.message());
    const auto& request = parser_->get();
    const auto hosts = request.equal_range(http::field::host);
    if (hosts.first != hosts.second && std::next(hosts.first) != hosts.second) {
      return refuse(400, "a request has one Host header");
    }
    // A transfer coding other than a final chunked leaves the body's end
    // unknown: what follows must not be read as another request.
    if (request.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
      return refuse(501, "request bodies are taken with no transfer coding but chunked");
    }
    const auto coding = request[http::field::content_encoding];
    if (!coding.empty() && !boost::algorithm::iequals(coding, "identity")) {
      return refuse(415, "request bodies are taken without a content coding");
    }
    // Only a body that may be larger than the service's own limit asks its
    // route for one of its own.
    const bool large = parser_->chunked() || (parser_->content_length() && *parser_->content_length() > limits().max_body);
    if (large && limits().body_limit_of) {
      const std::size_t own = limits().body_limit_of(request, peer_);
      if (own > 0) body_limit_ = std::min(own, std::max(limits().max_body, limits().max_large_body));
    }
    parser_->body_limit(body_limit_);
    if (parser_->content_length() && *parser_->content_length() > body_limit_) return refuse_too_large();
    const bool expects_continue = boost::algorithm::iequals(request[http::field::expect], "100-continue");
    if (expects_continue && state_->screen) {
      std::optional<Response> answer;
      try {
        answer = state_->screen(request, peer_);
      } catch (const std::exception& e) {
        Log() << "snagpost-inbox: request failed: " << e.what() << "\n";
        answer = json_error(500, "the request could not be handled");
      }
      if (answer) return answer_and_close(std::move(*answer));
    }
    const std::size_t needed = parser_->content_length() ? static_cast<std::size_t>(*parser_->content_length())
                               : parser_->chunked()      ? body_limit_
                                                         : 0;
    if (needed > 0) {
      if (!state_->reserve(needed)) {
        return refuse(503, "the service is taking too many bodies at once; try again later", true);
      }
      reserved_ = needed;
    }
    if (expects_continue) {
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, request.version());
      return http::async_write(stream_, *go_on, [self = shared_from_this(), go_on](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_body(ec);
    });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec == http::error::buffer_overflow) return refuse(400, "a chunk's size line or the trailer is over its limit");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::eof || ec == net::error::connection_reset) {
      return close();
    }
    if (ec) return refuse(400, "the request's body is malformed: " + ec.message());
    if (state_->stopping) return refuse(503, "the service is stopping", true);
    auto request = std::make_shared<const Request>(parser_->release());
    parser_.reset();
    method_ = std::string(request->method_string());
    version_ = request->version();
    keep_alive_ = request->keep_alive();
    // The reply deadline takes over from the read deadline: whatever the
    // handler waits for, the client has an answer by then.
    stream_.expires_never();
    const std::uint64_t generation = ++generation_;
    reply_pending_ = true;
    reply_timer_.expires_after(limits().reply_deadline);
    reply_timer_.async_wait([self = shared_from_this(), generation](beast::error_code e) {
      if (e || generation != self->generation_ || !self->reply_pending_) return;
      self->reply_pending_ = false;
      self->keep_alive_ = false;
      self->release_budget();
      if (self->state_->refused) self->state_->refused(self->peer_, self->method_, 503);
      self->send(busy_error("the service did not answer in time; try again later"));
    });
    auto self = shared_from_this();
    Reply reply = [self, generation](Response response) {
      net::post(self->stream_.get_executor(), [self, generation, response = std::move(response)]() mutable {
        if (generation != self->generation_ || !self->reply_pending_) return;
        self->reply_pending_ = false;
        self->reply_timer_.cancel();
        self->release_budget();
        self->send(std::move(response));
      });
    };
    try {
      state_->handler(std::move(request), peer_, reply);
    } catch (const std::exception& e) {
      Log() << "snagpost-inbox: request failed: " << e.what() << "\n";
      reply(json_error(500, "the request could not be handled"));
    }
  }

  void release_budget() {
    if (reserved_ > 0) state_->release(reserved_);
    reserved_ = 0;
  }

  void refuse_too_large() {
    refuse(413, "the body is over " + std::to_string(body_limit_) + " bytes");
  }

  // Answers and closes the connection, whatever is still on its way in.
  void refuse(unsigned status, const std::string& message, bool retry = false) {
    // The start line is read before the limits are met, so the method is
    // known whenever there was one.
    const std::string method = parser_ ? std::string(parser_->get().method_string()) : std::string();
    if (state_->refused) state_->refused(peer_, method.empty() ? "-" : method, status);
    answer_and_close(retry ? busy_error(message) : json_error(status, message));
  }

  // The answer to a request whose body is not read: the connection ends
  // after it.
  void answer_and_close(Response response) {
    keep_alive_ = false;
    closing_after_refusal_ = true;
    release_budget();
    if (parser_ && parser_->is_header_done()) version_ = parser_->get().version();
    parser_.reset();
    send(std::move(response));
  }

  void send(Response response) {
    if (response.stream) return send_stream(std::move(response));
    if (!response.file.empty()) {
      auto message = std::make_shared<http::response<http::file_body>>();
      beast::error_code ec;
      message->body().open(response.file.c_str(), beast::file_mode::scan, ec);
      if (ec) {
        const bool gone = ec == beast::errc::no_such_file_or_directory;
        return send(json_error(gone ? 404 : 500, gone ? "the archive is gone" : "the archive cannot be read"));
      }
      return write(prepare(std::move(message), response));
    }
    auto message = std::make_shared<http::response<http::string_body>>();
    message->body() = std::move(response.body);
    write(prepare(std::move(message), response));
  }

  using StreamMessage = http::response<http::buffer_body>;
  using StreamSerializer = http::response_serializer<http::buffer_body>;
  using Producer = std::function<bool(std::string&)>;

  void send_stream(Response response) {
    auto message = std::make_shared<StreamMessage>();
    message->version(version_);
    message->result(response.status);
    set_headers(*message, response);
    message->keep_alive(keep_alive_ && !state_->stopping);
    message->chunked(true);
    message->body().data = nullptr;
    message->body().more = true;
    auto serializer = std::make_shared<StreamSerializer>(*message);
    auto producer = std::make_shared<Producer>(std::move(response.stream));
    auto piece = std::make_shared<std::string>();
    stream_.expires_after(limits().write_stall);
    http::async_write_header(stream_, *serializer,
                             [self = shared_from_this(), message, serializer, producer, piece](beast::error_code ec,
                                                                                              std::size_t) {
                               if (ec) return self->close();
                               self->next_piece(message, serializer, producer, piece);
                             });
  }

  // The producer may read a database or an archive: it runs on the
  // offload, and the piece is written back here.
  void next_piece(std::shared_ptr<StreamMessage> message, std::shared_ptr<StreamSerializer> serializer,
                  std::shared_ptr<Producer> producer, std::shared_ptr<std::string> piece) {
    auto self = shared_from_this();
    auto job = [self, message, serializer, producer, piece] {
      piece->clear();
      bool more = false;
      bool failed = false;
      try {
        more = (*producer)(*piece);
      } catch (const std::exception& e) {
        // Nothing can be said in the middle of a body: the connection ends,
        // and the client sees a body cut short, never a whole one.
        Log() << "snagpost-inbox: a streamed response failed: " << e.what() << "\n";
        failed = true;
      }
      net::post(self->stream_.get_executor(), [self, message, serializer, producer, piece, more, failed] {
        if (failed) return self->close();
        self->write_piece(message, serializer, producer, piece, more);
      });
    };
    if (!state_->offload) return job();
    if (!state_->offload(job)) {
      Log() << "snagpost-inbox: a streamed response was cut: the work queue is full\n";
      close();
    }
  }

  void write_piece(std::shared_ptr<StreamMessage> message, std::shared_ptr<StreamSerializer> serializer,
                   std::shared_ptr<Producer> producer, std::shared_ptr<std::string> piece, bool more) {
    message->body().data = piece->empty() ? nullptr : &(*piece)[0];
    message->body().size = piece->size();
    message->body().more = more;
    stream_.expires_after(limits().write_stall);
    http::async_write(stream_, *serializer,
                      [self = shared_from_this(), message, serializer, producer, piece](beast::error_code ec,
                                                                                       std::size_t) {
                        if (ec == http::error::need_buffer) return self->next_piece(message, serializer, producer, piece);
                        if (ec) return self->close();
                        if (!message->keep_alive()) return self->close();
                        self->read_request();
                      });
  }

  template <class Message>
  void set_headers(Message& message, const Response& response) {
    message.set(http::field::content_type, response.content_type);
    for (const auto& h : limits().headers) message.set(h.first, h.second);
    for (const auto& h : response.headers) {
      // Several cookies are several lines; any other header is one.
      if (boost::algorithm::iequals(h.first, "Set-Cookie")) message.insert(h.first, h.second);
      else message.set(h.first, h.second);
    }
  }

  template <class Message>
  std::shared_ptr<Message> prepare(std::shared_ptr<Message> message, const Response& response) {
    message->version(version_);
    message->result(response.status);
    set_headers(*message, response);
    message->keep_alive(keep_alive_ && !state_->stopping);
    message->prepare_payload();
    return message;
  }

  // Written piece by piece, each with its own deadline, so a reader that
  // stops reading cannot hold the connection.
  template <class Message>
  void write(std::shared_ptr<Message> message) {
    using Serializer = http::serializer<false, typename Message::body_type, typename Message::fields_type>;
    write_some(message, std::make_shared<Serializer>(*message));
  }

  template <class Message, class Serializer>
  void write_some(std::shared_ptr<Message> message, std::shared_ptr<Serializer> serializer) {
    stream_.expires_after(limits().write_stall);
    http::async_write_some(stream_, *serializer,
                           [self = shared_from_this(), message, serializer](beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             if (!serializer->is_done()) return self->write_some(message, serializer);
                             if (self->closing_after_refusal_) return self->drain_and_close();
                             if (!message->keep_alive()) return self->close();
                             self->read_request();
                           });
  }

  // After a refusal the client may still be sending: read and drop it for
  // a moment, so the answer is not lost to a reset.
  void drain_and_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(1));
    drain_.resize(16384);
    drain_more();
  }

  void drain_more() {
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->close();
      self->drain_more();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
    reply_timer_.cancel();
    release_slot();
  }

  // A closed connection no longer counts against the caps, nor holds up
  // the stop, even while a handler that has given up on it still runs.
  void release_slot() {
    if (released_) return;
    released_ = true;
    if (counted_) {
      std::lock_guard<std::mutex> lock(state_->sessions_mutex);
      auto it = state_->per_client.find(*counted_);
      if (it != state_->per_client.end() && --it->second == 0) state_->per_client.erase(it);
    }
    --state_->connections;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HttpServer::State> state_;
  std::optional<net::ip::address> counted_;  // the per-client count this connection is in
  net::steady_timer reply_timer_;
  std::string peer_;
  std::string method_ = "-";
  std::string drain_;
  std::size_t reserved_ = 0;  // of the body budget
  std::size_t body_limit_ = 0;  // this request's body may be this large
  std::uint64_t generation_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool waiting_ = false;
  bool reply_pending_ = false;
  bool closing_after_refusal_ = false;
  bool released_ = false;
};

// A connection over a cap, answered 503 and drained for at most a second.
class Refusal : public std::enable_shared_from_this<Refusal> {
 public:
  Refusal(tcp::socket&& socket, std::shared_ptr<HttpServer::State> state)
      : stream_(std::move(socket)), state_(std::move(state)), bytes_(refusal_bytes()) {}
  ~Refusal() { --state_->refusing; }
  void start() {
    stream_.expires_after(std::chrono::seconds(1));
    net::async_write(stream_, net::buffer(bytes_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      beast::error_code ignored;
      if (ec) {
        self->stream_.socket().close(ignored);
        return;
      }
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }

 private:
  void drain() {
    drain_.resize(4096);
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      beast::error_code ignored;
      if (ec) {
        self->stream_.socket().close(ignored);
        return;
      }
      self->drain();
    });
  }
  beast::tcp_stream stream_;
  std::shared_ptr<HttpServer::State> state_;
  std::string bytes_;
  std::string drain_;
};

}  // namespace

void HttpServer::State::accept() {
  acceptor.async_accept(net::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopping) return;
    if (ec) {
      // Out of descriptors, say: try again shortly instead of spinning.
      self->retry.expires_after(std::chrono::milliseconds(50));
      self->retry.async_wait([self](beast::error_code) {
        if (!self->stopping) self->accept();
      });
      return;
    }
    self->admit(std::move(socket));
    self->accept();
  });
}

void HttpServer::State::admit(tcp::socket socket) {
  beast::error_code ec;
  const net::ip::address peer = plain(socket.remote_endpoint(ec).address());
  if (ec) return;
  const net::ip::address client = counted_as(peer, limits.ipv6_prefix);
  if (connections >= limits.max_connections) return refuse_connection(std::move(socket));
  std::optional<net::ip::address> counted;
  const bool unlimited =
      std::find(limits.unlimited_peers.begin(), limits.unlimited_peers.end(), peer) != limits.unlimited_peers.end();
  if (!unlimited) {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    std::size_t& n = per_client[client];
    if (n >= limits.max_connections_per_client) {
      if (n == 0) per_client.erase(client);
      return refuse_connection(std::move(socket));
    }
    ++n;
    counted = client;
  }
  ++connections;
  socket.set_option(tcp::no_delay(true), ec);
  std::make_shared<Session>(std::move(socket), shared_from_this(), counted)->start();
}

void HttpServer::State::refuse_connection(tcp::socket socket) {
  // Answering costs a descriptor for up to a second; past a bound the
  // connection is only closed.
  if (refusing >= 1024) {
    beast::error_code ec;
    socket.close(ec);
    return;
  }
  ++refusing;
  std::make_shared<Refusal>(std::move(socket), shared_from_this())->start();
}

void HttpServer::State::shut_down() {
  if (stopping.exchange(true)) return;
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    for (auto& s : sessions) {
      if (auto session = s.second.lock()) live.push_back(session);
    }
  }
  for (auto& session : live) session->close_if_waiting();
  wait_for_sessions(std::make_shared<net::steady_timer>(io), std::chrono::steady_clock::now() + limits.grace);
}

void HttpServer::State::wait_for_sessions(std::shared_ptr<net::steady_timer> timer,
                                          std::chrono::steady_clock::time_point until) {
  if (connections == 0 || std::chrono::steady_clock::now() >= until) {
    io.stop();
    return;
  }
  timer->expires_after(std::chrono::milliseconds(20));
  timer->async_wait([self = shared_from_this(), timer, until](beast::error_code) {
    self->wait_for_sessions(timer, until);
  });
}

HttpServer::HttpServer(HttpLimits limits, Handler handler, Offload offload, Refused refused, Screen screen)
    : state_(std::make_shared<State>(std::move(limits), std::move(handler), std::move(offload), std::move(refused),
                                     std::move(screen))) {}

HttpServer::~HttpServer() {
  // Connections still open when serve() returned (the grace ran out) hold
  // the state through their pending operations: end them, and let those
  // operations finish, so every connection and the state are freed.
  State& state = *state_;
  state.io.stop();
  state.io.restart();
  net::post(state.accept_strand, [&state] {
    beast::error_code ec;
    state.acceptor.close(ec);
    state.retry.cancel();
  });
  state.io.run_for(std::chrono::milliseconds(100));
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(state.sessions_mutex);
    for (auto& s : state.sessions) {
      if (auto session = s.second.lock()) live.push_back(session);
    }
  }
  for (auto& session : live) session->abandon();
  live.clear();
  state.io.restart();
  state.io.run_for(std::chrono::seconds(1));
}

bool HttpServer::listen(const std::string& address, int port, std::string& error) {
  beast::error_code ec;
  const auto ip = net::ip::make_address(address, ec);
  if (ec) {
    error = "not an IP address: " + address;
    return false;
  }
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only lets a restart bind past old connections' TIME_WAIT;
  // a second live instance on the port still fails.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec == net::error::address_in_use ? "address in use" : ec.message();
    return false;
  }
  port_ = acceptor.local_endpoint().port();
  return true;
}

void HttpServer::serve() {
  net::post(state_->accept_strand, [state = state_] { state->accept(); });
  std::vector<std::thread> workers;
  for (int i = 1; i < state_->limits.threads; ++i) workers.emplace_back([this] { state_->io.run(); });
  state_->io.run();
  for (auto& w : workers) w.join();
}

void HttpServer::stop() {
  net::post(state_->accept_strand, [state = state_] { state->shut_down(); });
}

std::size_t HttpServer::connections() const { return state_->connections; }

}  // namespace inbox
