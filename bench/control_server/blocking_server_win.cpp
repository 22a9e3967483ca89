// The reference for wine_blocking.sh: the least a Winsock server can do to
// answer GET /ping with the service's bytes. One thread per connection,
// blocking recv and send, no limits and no checks; HTTP/1.1 keep-alive
// (pipelined heads answered in one send) and HTTP/2 with prior knowledge
// (nghttp2, with the service's settings and reply fields).
//   blocking_server PORT BODY
#include <winsock2.h>
#include <ws2tcpip.h>

#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "service/http_date.hpp"

namespace {

// Each connection thread reads this without a lock, which holds because main assigns it before the
// first thread starts and no code here changes it afterwards.
std::string body;  // set once in main

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A blocking send may still take only part of the data, so the view is shrunk by what was accepted
// and the rest is sent again. Empty data returns true without a call; an error or a zero count
// returns false, and the callers then give up the connection.
bool send_all(SOCKET s, std::string_view data) {
  while (!data.empty()) {
    const int n = ::send(s, data.data(), static_cast<int>(data.size()), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Slides a 17-byte window, the length of "connection: close", over the head and ignores case. The
// bound i + 17 <= size keeps the comparison inside the view, which is not null-terminated.
bool asks_close(std::string_view head) {
  for (std::size_t i = 0; i + 17 <= head.size(); ++i)
    if (_strnicmp(head.data() + i, "connection: close", 17) == 0) return true;
  return false;
}

// Takes over the bytes serve has already read, so they are parsed before the first recv here;
// waiting first could hang on a client that has sent its whole request.
void serve_http1(SOCKET s, std::string in) {
  char chunk[16384];
  std::string out;
  for (;;) {
    bool close = false;
    std::size_t start = 0;
    // Answers each complete head already buffered. With two 40-byte heads, end is 36 and start
    // moves to 40, then end is 76 and start moves to 80; both replies gather in out for one send.
    for (std::size_t end; (end = in.find("\r\n\r\n", start)) != std::string::npos; start = end + 4) {
      close = asks_close(std::string_view(in).substr(start, end - start));
      out += "HTTP/1.1 200 OK\r\nDate: ";
      out += lumenwick::current_http_date();
      out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
      out += std::to_string(body.size());
      out += close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
      out += body;
      if (close) break;
    }
    // Drops the answered heads and keeps a partial one, so that the next recv completes it.
    in.erase(0, start);
    if (!out.empty() && !send_all(s, out)) return;
    out.clear();
    // Checked only after the send, so the reply that announces the close still goes out.
    if (close) return;
    const int n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    in.append(chunk, static_cast<std::size_t>(n));
  }
}

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source*, void*) {
  const std::size_t n = std::min(length, body.size());
  std::memcpy(buf, body.data(), n);
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  // Replies only once the request is complete: on the HEADERS frame for a request without a body,
  // otherwise on the DATA frame that carries END_STREAM.
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  const std::string length = std::to_string(body.size());
  const std::string_view date = lumenwick::current_http_date();
  auto field = [](std::string_view name, std::string_view value) {
    // nghttp2_nv wants non-const pointers, but with NGHTTP2_NV_FLAG_NONE the library copies names
    // and values, so the literals stay unmodified and the local length may go out of scope after
    // the submit.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv fields[] = {field(":status", "200"), field("content-type", "text/plain; charset=utf-8"),
                               field("content-length", length), field("date", date)};
  nghttp2_data_provider provider{};
  provider.read_callback = &read_body;
  // This only queues the reply; read_body runs later, when serve_http2 calls
  // nghttp2_session_mem_send.
  nghttp2_submit_response(session, frame->hd.stream_id, fields, 4, &provider);
  return 0;
}

// The session expects the client preface first, so the bytes that serve read to recognise it must
// be passed on whole.
void serve_http2(SOCKET s, const std::string& in) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session* session = nullptr;
  nghttp2_session_server_new(&session, callbacks, nullptr);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 32},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 8192}};
  // Queued before any input is processed, because SETTINGS has to be the server's first frame on
  // the connection.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  std::string received = in;
  char chunk[16384];
  std::string out;
  for (;;) {
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(received.data()), received.size()) < 0)
      break;
    out.clear();
    const std::uint8_t* data = nullptr;
    // Each returned block is valid only until the next call, so it is copied; this also joins all
    // pending frames into one send.
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;)
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (!out.empty() && !send_all(s, out)) break;
    // Both turn false when the session has nothing left to do, for instance after it was
    // terminated, and a further recv would serve no purpose.
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
    const int n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.assign(chunk, static_cast<std::size_t>(n));
  }
  nghttp2_session_del(session);
}

void serve(SOCKET s) {
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  std::string in;
  char chunk[16384];
  // Reads on while the bytes could still become the preface. "P" is undecided, but "PO" from a
  // POST ends the loop and selects HTTP/1. An empty string is a prefix too, so at least one recv
  // is made.
  while (in.size() < PREFACE.size() && PREFACE.starts_with(in)) {
    const int n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<std::size_t>(n));
  }
  if (in.starts_with(PREFACE))
    serve_http2(s, in);
  else if (!in.empty())
    serve_http1(s, std::move(in));
  ::closesocket(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT BODY\n", argv[0]);
    return 2;
  }
  body = argv[2];
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::fprintf(stderr, "cannot listen: %d\n", ::WSAGetLastError());
    return 1;
  }
  for (;;) {
    const SOCKET s = ::accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    // The thread owns the socket from here and serve closes it; nothing joins the thread, as the
    // accept loop has no exit.
    std::thread(serve, s).detach();
  }
}
