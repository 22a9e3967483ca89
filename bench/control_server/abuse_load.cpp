// Hostile local clients for the control server's caps, held for a while:
//   abuse_load PORT SECONDS idle CONNECTIONS          connections that send nothing
//   abuse_load PORT SECONDS h1-bodies CONNECTIONS BYTES
//       each a POST /start declaring BYTES and sending all but the last byte
//   abuse_load PORT SECONDS h2-bodies CONNECTIONS STREAMS BYTES
//       each HTTP/2 connection keeps STREAMS unfinished BYTES-long POST /start
//       bodies open, opening a new one for every stream the server ends
//   abuse_load PORT SECONDS trickle CONNECTIONS BYTES
//       each a POST /start head declaring BYTES, then one body byte a second;
//       a connection the server ends is opened again at once
// It prints how many connections were open at the end and how many the server
// closed or refused; run.sh and abuse.sh read the service's memory meanwhile.
#include <nghttp2/nghttp2.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

constexpr std::chrono::seconds TRICKLE_INTERVAL{1};

struct Client {
  int fd = -1;
  std::size_t trickled = 0;  // body bytes sent in trickle mode
  std::chrono::steady_clock::time_point next_trickle;
  std::string out;  // HTTP/1 bytes still to send
  nghttp2_session* h2 = nullptr;
  std::size_t bytes = 0;
  int open_streams = 0;
  bool ended = false;
  ~Client() {
    if (h2) nghttp2_session_del(h2);
    if (fd >= 0) ::close(fd);
  }
};

// An endless source that never ends the stream: the body stays unfinished.
ssize_t unfinished_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t*,
                        nghttp2_data_source* source, void*) {
  auto& left = *static_cast<std::size_t*>(source->ptr);
  if (left <= 1) return NGHTTP2_ERR_DEFERRED;
  const std::size_t n = std::min(length, left - 1);
  std::memset(buf, 'b', n);
  left -= n;
  return static_cast<ssize_t>(n);
}

int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
  --static_cast<Client*>(user)->open_streams;
  return 0;
}

void open_streams(Client& c, int streams) {
  const std::string length = std::to_string(c.bytes);
  while (c.open_streams < streams) {
    const nghttp2_nv fields[] = {
        {(std::uint8_t*)":method", (std::uint8_t*)"POST", 7, 4, NGHTTP2_NV_FLAG_NONE},
        {(std::uint8_t*)":scheme", (std::uint8_t*)"http", 7, 4, NGHTTP2_NV_FLAG_NONE},
        {(std::uint8_t*)":path", (std::uint8_t*)"/start", 5, 6, NGHTTP2_NV_FLAG_NONE},
        {(std::uint8_t*)":authority", (std::uint8_t*)"127.0.0.1", 10, 9, NGHTTP2_NV_FLAG_NONE},
        {(std::uint8_t*)"content-length", (std::uint8_t*)length.data(), 14, length.size(), NGHTTP2_NV_FLAG_NONE},
    };
    nghttp2_data_provider body{};
    body.source.ptr = new std::size_t(c.bytes);  // left to send; leaked per stream, a load tool's cost
    body.read_callback = &unfinished_body;
    if (nghttp2_submit_request(c.h2, nullptr, fields, std::size(fields), &body, nullptr) < 0) return;
    ++c.open_streams;
  }
}

void start_h2(Client& c) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_peer_max_concurrent_streams(option, 1000);  // send before the server's SETTINGS limit us
  nghttp2_session_client_new2(&c.h2, callbacks, &c, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(c.h2, NGHTTP2_FLAG_NONE, nullptr, 0);
}

// One round of I/O for a connection; false once it has ended.
void pump(Client& c, int streams) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      c.ended = true;
      return;
    }
    if (n < 0) break;
    if (c.h2 && nghttp2_session_mem_recv(c.h2, reinterpret_cast<std::uint8_t*>(buffer), n) < 0) {
      c.ended = true;
      return;
    }
  }
  if (c.h2) {
    // Resume the deferred bodies' sources: nothing more to send, but WINDOW_UPDATE arrived.
    open_streams(c, streams);
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c.h2, &data);
      if (n <= 0) break;
      c.out.append(reinterpret_cast<const char*>(data), n);
    }
  }
  while (!c.out.empty()) {
    const ssize_t n = ::write(c.fd, c.out.data(), c.out.size());
    if (n <= 0) break;
    c.out.erase(0, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT SECONDS idle|h1-bodies|h2-bodies|trickle CONNECTIONS [STREAMS] [BYTES]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  const std::string mode = argv[3];
  const int connections = std::atoi(argv[4]);
  const int streams = mode == "h2-bodies" && argc > 5 ? std::atoi(argv[5]) : 0;
  const std::size_t bytes = std::strtoull(argv[argc - 1], nullptr, 10);

  const bool trickle = mode == "trickle";
  int failed = 0;
  auto open = [&]() -> std::unique_ptr<Client> {
    auto c = std::make_unique<Client>();
    c->fd = connect_to(port);
    if (c->fd < 0) {
      ++failed;
      return nullptr;
    }
    c->bytes = bytes;
    const std::string head =
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    if (mode == "h1-bodies") {
      c->out = head + std::string(bytes - 1, 'b');
    } else if (trickle) {
      c->out = head;
      c->next_trickle = std::chrono::steady_clock::now() + TRICKLE_INTERVAL;
    } else if (mode == "h2-bodies") {
      start_h2(*c);
    }
    pump(*c, streams);
    return c;
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < connections; ++i)
    if (auto c = open()) clients.push_back(std::move(c));
  const int first = static_cast<int>(clients.size());
  int ended = 0;  // in trickle mode, each one opened again
  const auto end = std::chrono::steady_clock::now() + seconds;
  std::vector<pollfd> fds;
  while (std::chrono::steady_clock::now() < end) {
    fds.clear();
    for (const auto& c : clients)
      if (!c->ended) fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    ::poll(fds.data(), fds.size(), 100);
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : clients) {
      if (trickle && !c->ended && now >= c->next_trickle && c->trickled + 1 < c->bytes) {
        c->out += 'b';
        ++c->trickled;
        c->next_trickle = now + TRICKLE_INTERVAL;
      }
      if (!c->ended) pump(*c, streams);
      // The trickling attacker comes straight back.
      if (trickle && c->ended)
        if (auto again = open()) {
          c = std::move(again);
          ++ended;
        }
    }
  }
  if (!trickle)
    for (const auto& c : clients) ended += c->ended;
  int open_now = 0;
  for (const auto& c : clients) open_now += !c->ended;
  std::printf("connections: %d opened, %d failed to connect, %d ended by the server, %d still open\n", first, failed,
              ended, open_now);
  return 0;
}
