/*
 * Gives the service tests blocking HTTP clients that talk to a server on the loopback address. All
 * three sit on one Transport, which runs the socket on its own thread and makes the caller wait
 * with a time limit. The HTTP/1 client parses replies with Beast. One HTTP/2 client lets an
 * nghttp2 session handle the protocol and moves bytes between it and the socket, but only while
 * one of its methods is being called. The other writes and reads frames by hand, with nghttp2 used
 * just to encode header blocks, so the test decides each frame and its order.
 */
#include "test_clients.hpp"

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <nghttp2/nghttp2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace lumenwick::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Returns the first match, or null when there is none. The name is compared as it stands, so it
// must be in lower case already. The pointer refers into this reply and lasts only as long as its
// header list is unchanged.
const std::string* WireReply::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return &value;
  return nullptr;
}

namespace {

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// A connected socket served by a private I/O thread; every wait has a limit.
class Transport {
 public:
  // The work guard exists before the thread starts, so run() does not return for lack of work
  // before the first operation arrives.
  explicit Transport(unsigned short port) : stream_(io_), guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    stream_.expires_after(std::chrono::seconds(5));
    try {
      // Waiting on the future turns a failed or timed out connect into an exception in the calling
      // thread.
      stream_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_future).get();
    } catch (...) {
      // The destructor does not run when a constructor throws, and destroying a std::thread that
      // was not joined ends the program. The thread is therefore stopped before the exception goes
      // on.
      stop();
      throw;
    }
  }
  ~Transport() { stop(); }

  // Returns once the socket has taken every byte, and throws if that fails or takes longer than
  // five seconds.
  void write(std::string_view data) {
    stream_.expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(data.data(), data.size()), asio::use_future).get();
  }

  // Returns as soon as some bytes are there, not when the buffer is full. The error code is
  // written only on failure, so callers pass in a fresh one. When the limit expires Beast closes
  // the socket as well as reporting the timeout.
  std::size_t read_some(void* data, std::size_t size, std::chrono::milliseconds limit, error_code& ec) {
    stream_.expires_after(limit);
    try {
      return stream_.async_read_some(asio::buffer(data, size), asio::use_future).get();
    } catch (const boost::system::system_error& e) {
      ec = e.code();
      return 0;
    }
  }

  // Reads and drops everything until the server ends the connection.
  bool closed_within(std::chrono::milliseconds limit) {
    // One deadline for the whole call, so a server that keeps sending cannot stretch the wait.
    // With a limit of 1000 ms, a read that returns after 300 ms leaves 700 ms for the next.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char scratch[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      error_code ec;
      read_some(scratch, sizeof scratch, left, ec);
      if (ec == beast::error::timeout) return false;
      if (ec) return true;  // end of stream or reset
    }
  }

  beast::tcp_stream& stream() { return stream_; }
  // Keeps bytes that arrived after the end of one HTTP/1 reply, so the next read starts with them.
  // It has to last as long as the connection.
  beast::flat_buffer buffer;

 private:
  // Runs once per object, from the failed constructor or from the destructor, since a second join
  // would throw. The close is posted so that it happens on the I/O thread, and dropping the guard
  // then lets run() return and the join finish.
  void stop() {
    asio::post(io_, [this] { stream_.close(); });
    guard_.reset();
    thread_.join();
  }

  // Members are built in the order declared here. The context comes first because the others use
  // it, and the thread last because it starts running at once.
  asio::io_context io_;
  beast::tcp_stream stream_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace

// Tries a full connect, and the probe closes it again on leaving the block. A refusal and a
// timeout both count as false.
bool can_connect(unsigned short port) {
  try {
    Transport probe(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct Http1Client::Impl {
  explicit Impl(unsigned short port) : transport(port) {}
  Transport transport;
};

Http1Client::Http1Client(unsigned short port) : impl_(std::make_unique<Impl>(port)) {}
Http1Client::~Http1Client() = default;

void Http1Client::send(std::string_view raw) { impl_->transport.write(raw); }

// The limit covers the whole reply, not each read of it. Bytes beyond the reply stay in the
// transport's buffer for the next call.
WireReply Http1Client::read(bool reply_to_head, std::chrono::milliseconds limit) {
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default limit on the body size, so a large reply does not fail to parse.
  parser.body_limit(boost::none);
  // A reply to HEAD can announce a Content-Length with no body after it. Without the skip, the
  // parser would wait for that body until the limit.
  if (reply_to_head) parser.skip(true);
  auto& t = impl_->transport;
  t.stream().expires_after(limit);
  try {
    http::async_read(t.stream(), t.buffer, parser, asio::use_future).get();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(std::string("reading the reply failed: ") + e.what());
  }
  auto& message = parser.get();
  WireReply reply;
  // Beast packs the version into one number, so HTTP/1.1 reads as 11.
  reply.version = message.version();
  reply.status = message.result_int();
  // Names are put in lower case because header() compares them exactly. Repeated fields stay
  // separate entries, in the order received.
  for (const auto& field : message) reply.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  reply.body = std::move(message.body());
  return reply;
}

bool Http1Client::closed_within(std::chrono::milliseconds limit) { return impl_->transport.closed_within(limit); }

struct Http2Client::Impl {
  struct StreamState {
    WireReply reply{20};
    bool closed = false;
    std::uint32_t error = 0;
    // Holds the entire body given so far, including bytes already sent. The sent count below is
    // the offset of the next byte and never passes its size.
    std::string outgoing;
    std::size_t sent = 0;
    // Decides what happens when the queued bytes run out: end the stream, or leave it open for
    // send_data.
    bool end_stream = true;
  };

  // The session takes its own copy of the callback table, so the table can be freed right after.
  // The session's first output is the client preface, and the SETTINGS frame has to follow it even
  // when empty.
  explicit Impl(unsigned short port) : transport(port) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
  }
  ~Impl() { nghttp2_session_del(session); }

  // Each block from nghttp2 is valid only until the next call, so the blocks are copied together
  // and sent in one write. Zero means nothing is left, and a negative error also ends the loop.
  // Once the connection has ended, the output is dropped.
  void flush() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty() && !ended) transport.write(out);
  }

  // One read and what it makes the session send; false once the connection has ended.
  bool exchange(std::chrono::milliseconds limit) {
    std::uint8_t chunk[16384];
    error_code ec;
    const std::size_t n = transport.read_some(chunk, sizeof chunk, limit, ec);
    // A timeout is not an end of the connection. The caller's loop checks its own deadline and
    // decides.
    if (ec == beast::error::timeout) return true;
    // Input that nghttp2 rejects ends the connection for this client just as a closed socket does.
    if (ec || nghttp2_session_mem_recv(session, chunk, n) < 0) {
      ended = true;
      return false;
    }
    // Received frames can call for answers, such as a SETTINGS acknowledgement or a window update,
    // and can free waiting body data. If these were not sent here, the server could stall.
    flush();
    return true;
  }

  // Keeps exchanging until the condition holds, the time runs out or the connection ends. A
  // condition that already holds returns at once without touching the socket. It is asked once
  // more on giving up, so a state reached by the final read still counts.
  template <typename Done>
  bool exchange_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero() || ended) return done();
      exchange(left);
    }
    return true;
  }

  static Impl& self(void* user_data) { return *static_cast<Impl*>(user_data); }
  // Gives null for a stream that request() did not register, and the callbacks then ignore the
  // event.
  StreamState* state(std::int32_t id) {
    const auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Called once for each field. The status is taken out of the list and stored as a number, while
  // the others keep their order and repeats. Returning zero tells nghttp2 to go on.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto* s = self(user_data).state(frame->hd.stream_id);
    if (!s) return 0;
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status")
      s->reply.status = static_cast<unsigned>(std::stoul(v));
    else
      s->reply.headers.emplace_back(n, v);
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user_data) {
    if (auto* s = self(user_data).state(id)) s->reply.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  // The state stays in the map after the close, so await_close can still read the reply and the
  // error code.
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user_data) {
    if (auto* s = self(user_data).state(id)) {
      s->closed = true;
      s->error = error;
    }
    return 0;
  }
  // A server may send GOAWAY more than once, and the last one received is kept.
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self(user_data).goaway = frame->goaway.last_stream_id;
      self(user_data).goaway_error = frame->goaway.error_code;
    }
    return 0;
  }
  // nghttp2 calls this whenever it can send body bytes, with length as the most it accepts. For a
  // body of 20000 bytes and a length of 16384, the first call copies 16384 and the second copies
  // 3616 and marks the end. If the stream is to stay open, an empty queue returns the deferred
  // code instead, and nghttp2 stops asking until send_data resumes it.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& s = *static_cast<StreamState*>(source->ptr);
    const std::size_t n = std::min(length, s.outgoing.size() - s.sent);
    std::memcpy(buf, s.outgoing.data() + s.sent, n);
    s.sent += n;
    if (s.sent < s.outgoing.size()) return static_cast<ssize_t>(n);
    if (s.end_stream) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
  }

  Transport transport;
  nghttp2_session* session = nullptr;
  // Each state is held by pointer because nghttp2 keeps its address as the body source, and that
  // address must not change when ownership moves into the map.
  std::map<std::int32_t, std::unique_ptr<StreamState>> streams;
  std::optional<std::int32_t> goaway;
  std::optional<std::uint32_t> goaway_error;
  bool ended = false;
};

Http2Client::Http2Client(unsigned short port) : impl_(std::make_unique<Impl>(port)) {}
Http2Client::~Http2Client() = default;

// Opens a stream and returns its id without waiting for a reply. The pseudo-header fields are put
// first, as HTTP/2 requires them ahead of ordinary fields. An empty authority leaves that field
// out.
std::int32_t Http2Client::request(std::string method, std::string path, Fields headers, std::optional<std::string> body,
                                  bool end_stream, std::string authority) {
  Fields all = {{":method", std::move(method)}, {":scheme", "http"}, {":path", std::move(path)}};
  if (!authority.empty()) all.emplace_back(":authority", std::move(authority));
  for (auto& field : headers) all.push_back(std::move(field));
  // These entries point into the strings in the list above, so that list must not change until the
  // request is submitted. nghttp2 then makes its own copies.
  std::vector<nghttp2_nv> nv;
  for (auto& [name, value] : all)
    nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                  name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  auto state = std::make_unique<Impl::StreamState>();
  state->outgoing = body.value_or("");
  state->end_stream = end_stream;
  nghttp2_data_provider provider{};
  provider.source.ptr = state.get();
  provider.read_callback = &Impl::read_body;
  // With no body and the stream ending, the HEADERS frame closes the sending side by itself. A
  // stream left open needs the provider even without a body, because later data is fetched through
  // it.
  const bool with_data = body.has_value() || !end_stream;
  const std::int32_t id =
      nghttp2_submit_request(impl_->session, nullptr, nv.data(), nv.size(), with_data ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error(nghttp2_strerror(id));
  // Registered before the flush, so a callback that looks the stream up by id can find it.
  impl_->streams.emplace(id, std::move(state));
  impl_->flush();
  return id;
}

// The id has to come from request(), and that request must have left the stream open. The new
// bytes join whatever is still waiting to go out.
void Http2Client::send_data(std::int32_t stream, std::string data, bool end_stream) {
  auto* s = impl_->state(stream);
  s->outgoing += data;
  s->end_stream = end_stream;
  // A deferred body is not asked for again until this call, so appending alone would send nothing.
  nghttp2_session_resume_data(impl_->session, stream);
  impl_->flush();
}

// Sending the frame also closes the stream on this side, so a following await_close can report the
// cancel code.
void Http2Client::reset(std::int32_t stream) {
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  impl_->flush();
}

// Throws if the stream is still open when the limit or the connection ends. Otherwise it returns a
// copy of the reply with the close code, which is zero for a normal end.
std::pair<WireReply, std::uint32_t> Http2Client::await_close(std::int32_t stream, std::chrono::milliseconds limit) {
  auto* s = impl_->state(stream);
  if (!impl_->exchange_until([s] { return s->closed; }, limit)) throw std::runtime_error("the stream did not close");
  return {s->reply, s->error};
}

// Returns the last stream id from the server's GOAWAY, or nothing if none came in time. One
// received during an earlier call counts too.
std::optional<std::int32_t> Http2Client::await_goaway(std::chrono::milliseconds limit) {
  impl_->exchange_until([this] { return impl_->goaway.has_value(); }, limit);
  return impl_->goaway;
}

// Tells whether nghttp2 has taken the whole queued body, which flow control can hold back. With
// the protocol's default window of 65535 bytes, a body of 100000 stops there until the server
// sends window updates. An empty body is true at once.
bool Http2Client::sent_within(std::int32_t stream, std::chrono::milliseconds limit) {
  auto* s = impl_->state(stream);
  return impl_->exchange_until([s] { return s->sent == s->outgoing.size(); }, limit);
}

std::optional<std::uint32_t> Http2Client::goaway_error() const { return impl_->goaway_error; }

// Does no reading of its own. It gives the value from the server frames handled so far, so some
// other call must have taken in the SETTINGS frame first.
std::uint32_t Http2Client::max_concurrent_streams() const {
  return nghttp2_session_get_remote_settings(impl_->session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

std::uint32_t Http2Client::remote_setting(std::int32_t id) const {
  return nghttp2_session_get_remote_settings(impl_->session, static_cast<nghttp2_settings_id>(id));
}

bool Http2Client::closed_within(std::chrono::milliseconds limit) {
  return impl_->exchange_until([this] { return impl_->ended; }, limit);
}

// Frames go out exactly as asked, with no session to check them. Nothing is answered on its own
// either, so SETTINGS and PING from the server get no acknowledgement unless a test sends one.
struct RawHttp2Client::Impl {
  explicit Impl(unsigned short port) : transport(port) {
    // The encoder remembers earlier fields in a table that the server's decoder mirrors. Header
    // blocks must therefore be sent in the order they were encoded, with none left out.
    if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) throw std::runtime_error("no HPACK encoder");
  }
  ~Impl() { nghttp2_hd_deflate_del(deflater); }

  // Puts the nine-byte frame header ahead of the payload: 24 bits of length, type, flags and the
  // stream id, high bytes first. A reset of stream 1 has a payload of 4 bytes, so its header is 00
  // 00 04 03 00 00 00 00 01. The payload is not split, so it has to fit in one frame.
  void send(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    const auto id = static_cast<std::uint32_t>(stream);
    std::string frame = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                         static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(id >> 24),
                         static_cast<char>(id >> 16),     static_cast<char>(id >> 8),     static_cast<char>(id)};
    frame.append(payload);
    if (held)
      held->append(frame);
    else
      transport.write(frame);
  }

  // The next whole frame from the server; none once the connection has ended or after `limit`.
  std::optional<Frame> next(std::chrono::steady_clock::time_point deadline) {
    constexpr std::size_t HEAD = 9;
    // A plain char may be signed, and a byte from 0x80 up would then turn negative and spoil the
    // shifts.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received[i]); };
    // The size test comes first because the length can be read only once the header is there.
    // Length bytes 00 01 00 mean 256, so 265 bytes are needed in all.
    while (received.size() < HEAD || received.size() < HEAD + ((byte(0) << 16) | (byte(1) << 8) | byte(2))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (ended || left <= std::chrono::milliseconds::zero()) return std::nullopt;
      char chunk[16384];
      error_code ec;
      const std::size_t n = transport.read_some(chunk, sizeof chunk, left, ec);
      // A timeout leaves the flag unset, which lets closed_within tell a quiet connection from an
      // ended one.
      if (ec && ec != beast::error::timeout) ended = true;
      received.append(chunk, n);
    }
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    // The mask clears the top bit of the stream id, which is reserved and not part of the number.
    Frame frame{byte(3), byte(4),
                static_cast<std::int32_t>(((byte(5) & 0x7fu) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)),
                received.substr(HEAD, length)};
    // Removes just this frame. Bytes of later frames stay for the next call.
    received.erase(0, HEAD + length);
    return frame;
  }

  Transport transport;
  nghttp2_hd_deflater* deflater = nullptr;
  std::string received;
  bool ended = false;
  std::optional<std::string> held;  // frames to write at once (together)
};

namespace {

// A PRIORITY frame's payload, or a HEADERS frame's priority fields.
std::string priority_fields(std::int32_t depends_on) {
  // For a non-negative id the top bit stays zero, which marks the dependency as not exclusive.
  const auto on = static_cast<std::uint32_t>(depends_on);
  // The wire carries the weight minus one.
  const char weight = 15;  // 16, the default
  return {static_cast<char>(on >> 24), static_cast<char>(on >> 16), static_cast<char>(on >> 8), static_cast<char>(on),
          weight};
}

}  // namespace

// The server expects the fixed client preface before any frame, and a SETTINGS frame directly
// after it.
RawHttp2Client::RawHttp2Client(unsigned short port) : impl_(std::make_unique<Impl>(port)) {
  impl_->transport.write(std::string_view(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN));
  impl_->send(NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0, "");
}
RawHttp2Client::~RawHttp2Client() = default;

void RawHttp2Client::headers(std::int32_t stream, const Fields& fields, bool end_stream,
                             std::optional<std::int32_t> depends_on) {
  // nghttp2 declares these pointers as non-const but only reads through them, so the casts do not
  // lead to changes in the caller's fields.
  std::vector<nghttp2_nv> nv;
  for (const auto& [name, value] : fields)
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                  NGHTTP2_NV_FLAG_NONE});
  // Sized for the worst case, then cut to the length really used once the encoder has run.
  std::string block(nghttp2_hd_deflate_bound(impl_->deflater, nv.data(), nv.size()), '\0');
  const auto n = nghttp2_hd_deflate_hd(impl_->deflater, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                       nv.data(), nv.size());
  if (n < 0) throw std::runtime_error(nghttp2_strerror(static_cast<int>(n)));
  block.resize(static_cast<std::size_t>(n));
  // END_HEADERS is set on every call, so the whole block travels in one frame and no CONTINUATION
  // follows.
  std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (end_stream ? NGHTTP2_FLAG_END_STREAM : 0);
  // The flag and the five bytes belong together. Without the flag the server would decode those
  // bytes as part of the header block.
  if (depends_on) {
    flags |= NGHTTP2_FLAG_PRIORITY;
    block.insert(0, priority_fields(*depends_on));
  }
  impl_->send(NGHTTP2_HEADERS, flags, stream, block);
}

void RawHttp2Client::request(std::int32_t stream, std::string_view method, std::string_view path, bool end_stream,
                             Fields extra) {
  Fields fields = {{":method", std::string(method)}, {":scheme", "http"}, {":path", std::string(path)},
                   {":authority", "127.0.0.1"}};
  for (auto& field : extra) fields.push_back(std::move(field));
  headers(stream, fields, end_stream);
}

void RawHttp2Client::data(std::int32_t stream, std::string_view data, bool end_stream) {
  impl_->send(NGHTTP2_DATA, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream, data);
}

void RawHttp2Client::priority(std::int32_t stream, std::int32_t depends_on) {
  impl_->send(NGHTTP2_PRIORITY, NGHTTP2_FLAG_NONE, stream, priority_fields(depends_on));
}

void RawHttp2Client::reset(std::int32_t stream, std::uint32_t error_code) {
  const std::string payload = {static_cast<char>(error_code >> 24), static_cast<char>(error_code >> 16),
                               static_cast<char>(error_code >> 8), static_cast<char>(error_code)};
  impl_->send(NGHTTP2_RST_STREAM, NGHTTP2_FLAG_NONE, stream, payload);
}

// While the held string exists, send() appends to it instead of writing, so all frames made by the
// callback leave in one write. Calls must not be nested, because the inner one would clear the
// outer one's frames.
void RawHttp2Client::together(const std::function<void()>& send) {
  impl_->held.emplace();
  send();
  const std::string frames = std::move(*impl_->held);
  impl_->held.reset();
  impl_->transport.write(frames);
}

// Frames that do not match are dropped for good, so waits have to follow the order in which the
// frames arrive. The flags given must all be set and extra ones are allowed, so zero accepts any
// flags.
std::optional<RawHttp2Client::Frame> RawHttp2Client::await(std::uint8_t type, std::int32_t stream, std::uint8_t flags,
                                                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto frame = impl_->next(deadline))
    if (frame->type == type && frame->stream == stream && (frame->flags & flags) == flags) return frame;
  return std::nullopt;
}

// Discards frames until none comes. The flag then tells whether the connection ended or the time
// ran out.
bool RawHttp2Client::closed_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (impl_->next(deadline)) {
  }
  return impl_->ended;
}

}  // namespace lumenwick::test
