#include "inbox/http_server.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace inbox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

Response json_error(unsigned status, const std::string& message) {
  Response r;
  r.status = status;
  r.body = nlohmann::json{{"code", status}, {"error", message}}.dump();
  return r;
}

namespace {

class Session;

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(HttpLimits l, Handler h) : limits(l), handler(std::move(h)) {}
  HttpLimits limits;
  Handler handler;
  net::io_context io;
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
  std::mutex sessions_mutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  void accept();
  void shut_down();
  void wait_for_sessions(std::shared_ptr<net::steady_timer> timer, std::chrono::steady_clock::time_point until);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<HttpServer::State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec).address().to_string();
  }
  ~Session() {
    {
      std::lock_guard<std::mutex> lock(state_->sessions_mutex);
      state_->sessions.erase(this);
    }
    --state_->connections;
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
  }

  // At stop: a connection that waits for a new request is closed now; one
  // with a request in flight finishes it.
  void close_if_waiting() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_) self->stream_.socket().close();
    });
  }

 private:
  const HttpLimits& limits() const { return state_->limits; }

  void read_request() {
    if (state_->stopping) return close();
    parser_.emplace();
    parser_->body_limit(limits().max_body);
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
    const auto coding = request[http::field::content_encoding];
    if (!coding.empty() && !boost::algorithm::iequals(coding, "identity")) {
      return refuse(415, "request bodies are taken without a content coding");
    }
    if (parser_->content_length() && *parser_->content_length() > limits().max_body) return refuse_too_large();
    if (boost::algorithm::iequals(request[http::field::expect], "100-continue")) {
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
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::eof || ec == net::error::connection_reset) {
      return close();
    }
    if (ec) return refuse(400, "the request's body is malformed: " + ec.message());
    if (state_->stopping) return refuse(503, "the service is stopping");
    request_ = parser_->release();
    version_ = request_.version();
    keep_alive_ = request_.keep_alive();
    // The handler may wait for its commit; that wait is bounded there.
    stream_.expires_never();
    auto self = shared_from_this();
    Reply reply = [self](Response response) {
      net::post(self->stream_.get_executor(),
                [self, response = std::move(response)]() mutable { self->send(std::move(response)); });
    };
    try {
      state_->handler(request_, peer_, reply);
    } catch (const std::exception& e) {
      std::cerr << "snagpost-inbox: request failed: " << e.what() << "\n";
      send(json_error(500, "the request could not be handled"));
    }
  }

  void refuse_too_large() {
    refuse(413, "the body is over " + std::to_string(limits().max_body) + " bytes");
  }

  // Answers and closes the connection, whatever is still on its way in.
  void refuse(unsigned status, const std::string& message) {
    keep_alive_ = false;
    closing_after_refusal_ = true;
    if (parser_ && parser_->is_header_done()) version_ = parser_->get().version();
    send(json_error(status, message));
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

  void send_stream(Response response) {
    auto message = std::make_shared<http::response<http::buffer_body>>();
    message->version(version_);
    message->result(response.status);
    message->set(http::field::content_type, response.content_type);
    for (const auto& h : response.headers) message->set(h.first, h.second);
    message->keep_alive(keep_alive_ && !state_->stopping);
    message->chunked(true);
    message->body().data = nullptr;
    message->body().more = true;
    auto serializer = std::make_shared<http::response_serializer<http::buffer_body>>(*message);
    auto producer = std::make_shared<std::function<bool(std::string&)>>(std::move(response.stream));
    auto piece = std::make_shared<std::string>();
    stream_.expires_after(limits().write_stall);
    http::async_write_header(stream_, *serializer,
                             [self = shared_from_this(), message, serializer, producer, piece](beast::error_code ec,
                                                                                              std::size_t) {
                               if (ec) return self->close();
                               self->write_piece(message, serializer, producer, piece);
                             });
  }

  void write_piece(std::shared_ptr<http::response<http::buffer_body>> message,
                   std::shared_ptr<http::response_serializer<http::buffer_body>> serializer,
                   std::shared_ptr<std::function<bool(std::string&)>> producer, std::shared_ptr<std::string> piece) {
    piece->clear();
    bool more = false;
    try {
      more = (*producer)(*piece);
    } catch (const std::exception& e) {
      // Nothing can be said in the middle of a body: the connection ends,
      // and the client sees a body cut short, never a whole one.
      std::cerr << "snagpost-inbox: a streamed response failed: " << e.what() << "\n";
      return close();
    }
    message->body().data = piece->empty() ? nullptr : &(*piece)[0];
    message->body().size = piece->size();
    message->body().more = more;
    stream_.expires_after(limits().write_stall);
    http::async_write(stream_, *serializer,
                      [self = shared_from_this(), message, serializer, producer, piece](beast::error_code ec,
                                                                                       std::size_t) {
                        if (ec == http::error::need_buffer) return self->write_piece(message, serializer, producer, piece);
                        if (ec) return self->close();
                        if (!message->keep_alive()) return self->close();
                        self->read_request();
                      });
  }

  template <class Message>
  std::shared_ptr<Message> prepare(std::shared_ptr<Message> message, const Response& response) {
    message->version(version_);
    message->result(response.status);
    message->set(http::field::content_type, response.content_type);
    for (const auto& h : response.headers) message->set(h.first, h.second);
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
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->close();
      self->drain_and_close_more();
    });
  }

  void drain_and_close_more() {
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->close();
      self->drain_and_close_more();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  std::shared_ptr<HttpServer::State> state_;
  std::string peer_;
  std::string drain_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool waiting_ = false;
  bool closing_after_refusal_ = false;
};

}  // namespace

void HttpServer::State::accept() {
  acceptor.async_accept(net::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopping) return;
    if (ec) {
      // Out of descriptors, say: try again shortly instead of spinning.
      self->retry.expires_after(std::chrono::milliseconds(50));
      self->retry.async_wait([self](beast::error_code) { self->accept(); });
      return;
    }
    if (self->connections >= self->limits.max_connections) {
      socket.close(ec);
    } else {
      ++self->connections;
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket), self)->start();
    }
    self->accept();
  });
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

HttpServer::HttpServer(HttpLimits limits, Handler handler)
    : state_(std::make_shared<State>(limits, std::move(handler))) {}

HttpServer::~HttpServer() {
  // Connections still open when serve() returned (the grace ran out) hold
  // the state through their pending operations: end them, and let those
  // operations finish, so every connection and the state are freed.
  State& state = *state_;
  state.io.stop();
  beast::error_code ec;
  state.acceptor.close(ec);
  state.retry.cancel();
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
  state_->accept();
  std::vector<std::thread> workers;
  for (int i = 1; i < state_->limits.threads; ++i) workers.emplace_back([this] { state_->io.run(); });
  state_->io.run();
  for (auto& w : workers) w.join();
}

void HttpServer::stop() {
  net::post(state_->io, [state = state_] { state->shut_down(); });
}

}  // namespace inbox
