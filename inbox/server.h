// snagpost-inbox: receives the tool's reports over HTTP, stores them, and
// serves the support staff's pages. The pages hold players' contact details:
// a client on another machine sees them only with the access token.
#ifndef SNAGPOST_INBOX_SERVER_H_
#define SNAGPOST_INBOX_SERVER_H_

#include <cstddef>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace inbox {

class Store;

struct Config {
  std::string listen = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string path = "/feedback";
  std::string database = "snagpost-inbox.db";
  std::size_t max_body = 1 << 20;
  std::string storage;  // the FTP server's storage folder; empty: archives not shown
  std::string token;    // access token for clients off this machine; empty: none get in
};

bool is_loopback(const std::string& address);

// Whether a client at remote may see the staff pages: always from this
// machine, from elsewhere only with the configured token, given as
// "Authorization: Bearer <token>" or as the token parameter.
bool access_allowed(const std::string& remote, const std::string& authorization, const std::string& token_param,
                    const std::string& configured_token);

class Server {
 public:
  explicit Server(const Config& config);  // opens the database; throws on failure
  ~Server();
  // Binds the address; false when it cannot. port() is then the bound port.
  bool bind();
  int port() const { return port_; }
  // Serves until stop() is called from another thread.
  void serve();
  void stop();

 private:
  void routes();
  Config config_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_SERVER_H_
