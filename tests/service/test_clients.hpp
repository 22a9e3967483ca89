#pragma once
// Blocking in-process HTTP/1 and HTTP/2 clients for the control server tests,
// each on its own I/O thread and with a time limit on every wait, so a faulty
// server fails a test instead of hanging it. The same code runs natively and
// under Wine.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumenwick::test {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct WireReply {
  unsigned version = 0;  // 10, 11 or 20
  unsigned status = 0;
  Fields headers;  // names in lower case
  std::string body;
  const std::string* header(std::string_view lower_name) const;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool can_connect(unsigned short port);

class Http1Client {
 public:
  explicit Http1Client(unsigned short port);  // throws when the connection fails
  ~Http1Client();
  void send(std::string_view raw);
  // The next reply; throws std::runtime_error on a read error or after `limit`.
  WireReply read(bool reply_to_head = false, std::chrono::milliseconds limit = 5s);
  // Waits up to `limit` for the server to end the connection.
  bool closed_within(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Http2Client {
 public:
  explicit Http2Client(unsigned short port);
  ~Http2Client();
  // Sends a request; `body` absent: the HEADERS frame ends the stream;
  // `end_stream` false leaves the stream open after the body for send_data.
  std::int32_t request(std::string method, std::string path, Fields headers = {},
                       std::optional<std::string> body = std::nullopt, bool end_stream = true,
                       std::string authority = "127.0.0.1");
  void send_data(std::int32_t stream, std::string data, bool end_stream);
  void reset(std::int32_t stream);
  // Exchanges frames until the stream has closed; its reply (status 0 if none
  // came) and the RST_STREAM code it closed with.
  std::pair<WireReply, std::uint32_t> await_close(std::int32_t stream, std::chrono::milliseconds limit = 5s);
  // Exchanges frames until a GOAWAY came; its last stream id.
  std::optional<std::int32_t> await_goaway(std::chrono::milliseconds limit = 5s);
  // The error code of the GOAWAY that came, if one did.
  std::optional<std::uint32_t> goaway_error() const;
  // As the server's SETTINGS announced it (once they came).
  std::uint32_t max_concurrent_streams() const;
  std::uint32_t remote_setting(std::int32_t id) const;
  // Exchanges frames until the stream's body has gone out (as the server's
  // flow-control windows let it).
  bool sent_within(std::int32_t stream, std::chrono::milliseconds limit = 5s);
  // Exchanges frames until the server ends the connection.
  bool closed_within(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes HTTP/2 frames as given, also ones a conforming client library will
// not send (reused or lower stream identifiers, trailers on a reset stream),
// and reads the server's frames back undecoded. Header blocks are encoded by
// nghttp2's HPACK encoder; only the frame layout is written here.
class RawHttp2Client {
 public:
  struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream = 0;
    std::string payload;
  };

  explicit RawHttp2Client(unsigned short port);  // sends the preface and an empty SETTINGS
  ~RawHttp2Client();
  // `depends_on`: with the PRIORITY flag and that dependency.
  void headers(std::int32_t stream, const Fields& fields, bool end_stream,
               std::optional<std::int32_t> depends_on = std::nullopt);
  // A request head for `path` on 127.0.0.1.
  void request(std::int32_t stream, std::string_view method, std::string_view path, bool end_stream = true,
               Fields extra = {});
  void data(std::int32_t stream, std::string_view data, bool end_stream);
  void priority(std::int32_t stream, std::int32_t depends_on);
  void reset(std::int32_t stream, std::uint32_t error_code);
  // The frames that `send` writes go out in one write, so that the server
  // most likely reads them at once.
  void together(const std::function<void()>& send);
  // The next frame of `type` on `stream` (with all of `flags`), reading past
  // others; none once the connection has ended or after `limit`.
  std::optional<Frame> await(std::uint8_t type, std::int32_t stream, std::uint8_t flags = 0,
                             std::chrono::milliseconds limit = 5s);
  bool closed_within(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumenwick::test
