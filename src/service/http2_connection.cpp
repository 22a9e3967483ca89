// HTTP/2 with prior knowledge: nghttp2 keeps the protocol state and does no
// I/O; this side feeds it the bytes read and writes what it produces. The
// reader, the writer, the stall timer and the handlers' replies run on the plain
// executor, each wherever it completes, so a request costs no strand round
// trips; the session, the streams and all other state here are used holding
// the connection's I/O lock.
#include "service/http2_connection.hpp"
#include "route/problem.hpp"

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "service/block_cache.hpp"
#include "service/http2_frames.hpp"
#include "service/http_date.hpp"
#include "service/request_guard.hpp"
#include "service/server_connection.hpp"

namespace lumenwick::server_detail {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::size_t WRITE_BATCH = 64 * 1024;
// Per field, as HTTP/2 counts a header list's size.
constexpr std::size_t FIELD_OVERHEAD = 32;
// A spare stream object keeps the room of a head up to this size (as counted
// with FIELD_OVERHEAD): what browsers and curl send.
constexpr std::size_t KEPT_HEAD_BYTES = 2 * 1024;
// Body bytes that a connection's streams bring while their heads are being
// admitted, kept outside the body budget (which holds only what an admitted
// caller sends): once they reach this, nothing more is read from the
// connection until an admission answers, so at most one read more is held.
constexpr std::size_t ADMISSION_BODY_BYTES = 64 * 1024;

struct Stream {
  // Where the request and our answer to it are. Set where the comment says.
  enum class Phase : std::uint8_t {
    head,             // on_begin_headers: the request head is coming in
    head_too_large,   // on_header: the head broke the limit; the rest of it is dropped, 431 once it is whole
    admitting,        // head_received: its route's head admission runs; a body it keeps waits outside the budget
    body_kept,        // head_received: the head passed and its route reads the body, kept as it comes
    body_dropped,     // head_received: its route takes no body, which is dropped as it comes
    guard_refused,    // head_received: refused by the guard (the refusal waits in `reply`); the body is dropped
    handling,         // dispatch: the router or an asynchronous handler has the request
    replying,         // submit: the reply is queued; the request has ended
    answered_early,   // refuse_early: the reply is queued while the request is still coming in
    early_reply_out,  // on_frame_send: that reply is out; more of the request gets a reset (NO_ERROR)
    reset,            // a body over the share, or more after an early reply: our reset is queued
    failed,           // the handler failed: our reset (INTERNAL_ERROR) is queued
  };

  Stream(std::int32_t stream_id, Clock::time_point now) : id(stream_id), waiting_since(now) {
    request.headers.reserve(8);  // what a browser or curl sends, in one allocation
  }

  // As new for another stream, reset in place. The request's strings and
  // fields keep their room: a client sends much the same head each time, so
  // filling them again takes no allocation. The fields are stale until filled.
  void reuse(std::int32_t stream_id, Clock::time_point now) {
    id = stream_id;
    request.method.clear();
    request.target.clear();
    request.body = std::string();
    request.body_error.reset();
    request.gated.reset();
    fields = 0;
    authority.clear();
    header_bytes = 0;
    body_held = 0;
    phase = Phase::head;
    ended = false;
    keeps_body = false;
    closed = false;
    waiting_since = now;
    pace = BodyPace{};
    reply = HttpReply{};
    sent = 0;
  }

  // The head is whole and the request has not ended: its body may come.
  bool receiving_body() const {
    return phase == Phase::body_kept || phase == Phase::body_dropped || phase == Phase::guard_refused;
  }
  // The client owes us something since waiting_since: the rest of the
  // request, or taking the reply (or our reset).
  bool waiting_on_client() const {
    return phase != Phase::handling && phase != Phase::failed && phase != Phase::admitting;
  }

  std::int32_t id;
  HttpRequest request;
  std::size_t fields = 0;  // of request.headers, filled for this request (add_field)
  std::string authority;
  std::size_t header_bytes = 0;
  std::size_t body_held = 0;  // taken from the connection's body lease
  Phase phase = Phase::head;
  bool ended = false;       // the request ended while its head was being admitted
  bool keeps_body = false;  // its route reads the body (judged on the head)
  // nghttp2 has closed the stream, in whatever phase: a handler may still
  // hold it, and its reply then has nowhere to go.
  bool closed = false;
  Clock::time_point waiting_since;
  // From when the head ended without the request: the body must keep the minimum rate.
  BodyPace pace;
  HttpReply reply;
  std::size_t sent = 0;
  // The reply's status and length as text, for its HEADERS (submit).
  std::array<char, 10> status_text{};
  std::array<char, 20> length_text{};
  std::array<char, 10> retry_text{};
  std::array<char, 20> run_text{};
};

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  explicit Http2Connection(std::shared_ptr<Connection> connection)
      : c_(std::move(connection)),
        stall_timer_(c_->executor),
        quiet_(c_->executor),
        idle_since_(Clock::now()),
        unadmitted_room_(c_->executor) {}

  awaitable<void> run(std::string received) {
    if (c_->refused) {
      co_await refuse();
      co_return;
    }
    const auto stop = c_->stop_action([this] {
      const auto lock = c_->lock_io();
      go_away();
      // Made room for a new connection: requests still coming in, and
      // replies the client is slow to take, are cut off.
      if (c_->evicting && handlers_ == 0) close();
    });
    bool open = false;
    bool full = false;  // of bodies held for admissions
    {
      const auto lock = c_->lock_io();
      if (start_session()) {
        if (c_->stop_requested) go_away();
        run_stall_timer(shared_from_this(), stall_timer_, *c_);
        open = receive(received.data(), received.size());
        full = unadmitted_bytes_ >= ADMISSION_BODY_BYTES;
      }
    }
    std::vector<std::uint8_t> chunk(READ_CHUNK);
    while (open) {
      if (full) co_await room_for_unadmitted();
      error_code ec;
      const std::size_t n = co_await c_->read_some(asio::buffer(chunk), ec);
      const auto lock = c_->lock_io();
      open = !ec && receive(chunk.data(), n);
      full = unadmitted_bytes_ >= ADMISSION_BODY_BYTES;
    }
    {
      const auto lock = c_->lock_io();
      close();
    }
    // Handlers still running hold their streams; the connection has ended when they are done.
    for (;;) {
      error_code ec;
      bool quiet = false;
      co_await c_->start_locked<void(error_code)>(
          [&](auto handler) {
            quiet = tasks_ == 0;
            quiet_.expires_at(quiet ? Clock::time_point::min() : Clock::time_point::max());
            quiet_.async_wait(std::move(handler));
          },
          ec);
      if (quiet) break;
    }
  }

 private:
  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // A server without priorities: no priority tree, and no closed streams
    // kept for it (what the checks still need of them, this side keeps).
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_mem mem{&blocks_, &cache_allocate, &cache_free, &cache_allocate_zeroed, &cache_reallocate};
    nghttp2_session* raw = nullptr;
    const int rv = nghttp2_session_server_new3(&raw, callbacks, this, option, &mem);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    session_.reset(raw);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(std::min<std::size_t>(
                                                    c_->limits.max_header_bytes, UINT32_MAX))},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    return nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // false when the session is beyond repair.
  bool receive(const void* data, std::size_t size) {
    if (closed_) return false;
    now_ = Clock::now();
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (!take(bytes, bytes + size)) {
      close();
      return false;
    }
    flush();
    if (std::exchange(body_begun_, false)) deadline_nearer(stall_timer_, next_deadline());
    show_progress();
    return !closed_;
  }

  // Hands the input to nghttp2, stopping where a frame needs a check that
  // nghttp2 without the priority tree leaves out (see http2_frames.hpp).
  bool take(const std::uint8_t* from, const std::uint8_t* end) {
    for (const std::uint8_t* at = from; const auto head = heads_.next(at, end);) {
      if (head->type == NGHTTP2_DATA) {
        // All but the head's last byte: nghttp2 has then handled every
        // frame before it (which may have closed its stream), not this one.
        if (!feed(from, at - 1)) return false;
        from = at - 1;
        if (closed_streams_.find(head->stream) == ClosedStreams::Close::client_ended) {
          nghttp2_session_terminate_session(session_.get(), NGHTTP2_STREAM_CLOSED);
          return true;  // a connection error: nothing after it is taken
        }
      } else if (head->type == NGHTTP2_PRIORITY && head->length == FrameHeads::PRIORITY_BYTES &&
                 (head->stream == 0 || head->depends_on == head->stream)) {
        // On the connection, or a stream depending on itself: a connection
        // error. The frames after it are not taken.
        if (!feed(from, at)) return false;
        nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
        return true;
      }
    }
    return feed(from, end);
  }

  bool feed(const std::uint8_t* from, const std::uint8_t* to) {
    return from == to || nghttp2_session_mem_recv(session_.get(), from, static_cast<std::size_t>(to - from)) >= 0;
  }

  // For the server's choice of a connection to close at the cap: one with a
  // handler or an admission running counts as getting on.
  void show_progress() {
    const bool busy = handlers_ > 0 || admissions_ > 0;
    c_->progress.store(busy ? Clock::time_point::max() : got_on_, std::memory_order_relaxed);
  }

  // The final GOAWAY: streams already begun are finished, no new ones accepted.
  void go_away() {
    if (closed_ || going_away_) return;
    going_away_ = true;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
  }

  // Beyond the connection cap: SETTINGS and a GOAWAY (REFUSED_STREAM) that
  // no stream is taken under, then what the client sends is read away until
  // it closes or the (short) stall timeout ends, so that the close is not a
  // reset that could destroy the GOAWAY in flight.
  awaitable<void> refuse() {
    {
      const auto lock = c_->lock_io();
      if (!start_session()) co_return;
      nghttp2_session_terminate_session(session_.get(), NGHTTP2_REFUSED_STREAM);
      const std::uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_.get(), &data)) > 0;)
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      error_code ignored;
      c_->write_now(asio::buffer(out_), ignored);  // a few bytes: the send buffer takes them
      c_->shutdown_send(ignored);
    }
    asio::steady_timer limit(c_->executor, c_->limits.stall_timeout);
    limit.async_wait([c = c_](error_code ec) {
      if (!ec) c->close_socket();
    });
    std::array<char, 512> discard;
    for (error_code ec; !ec;) co_await c_->read_some(asio::buffer(discard), ec);
    limit.cancel();
  }

  // Writes what nghttp2 has to send. The socket is non-blocking: what fits
  // the send buffer (the usual case) goes at once, without a coroutine or a
  // round through the reactor; only a rest waits for write_rest.
  void flush() {
    if (closed_ || writing_) return;
    for (;;) {
      out_.clear();
      while (out_.size() < WRITE_BATCH) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) {
          close();
          return;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (closed_ || out_.empty()) break;
      error_code ec;
      const std::size_t written = c_->write_now(asio::buffer(out_), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        close();
        return;
      }
      if (written < out_.size()) {
        writing_ = true;
        write_since_ = Clock::now();
        spawn(write_rest(ec ? 0 : written));
        return;
      }
    }
    finish_if_done();
  }

  // The rest of a batch, one write at a time, each started holding the I/O lock;
  // nothing else touches out_ while writing_ is set.
  awaitable<void> write_rest(std::size_t written) {
    error_code ec;
    while (!ec && written < out_.size()) {
      written += co_await c_->write_some(asio::buffer(out_.data() + written, out_.size() - written), ec);
      const auto lock = c_->lock_io();
      write_since_ = Clock::now();  // progress, not a stall
      got_on_ = write_since_;
      show_progress();
    }
    const auto lock = c_->lock_io();
    writing_ = false;
    now_ = Clock::now();  // the moment the reply is out, should the connection be idle now
    if (ec)
      close();
    else
      flush();
    show_progress();
  }

  // Until an admission lets the held bodies go below ADMISSION_BODY_BYTES, or the connection closes.
  awaitable<void> room_for_unadmitted() {
    for (bool room = false; !room;) {
      error_code ec;
      co_await c_->start_locked<void(error_code)>(
          [&](auto handler) {
            room = closed_ || unadmitted_bytes_ < ADMISSION_BODY_BYTES;
            unadmitted_room_.expires_at(room ? Clock::time_point::min() : Clock::time_point::max());
            unadmitted_room_.async_wait(std::move(handler));
          },
          ec);
    }
  }

  void finish_if_done() {
    if (!closed_ && !writing_ && !nghttp2_session_want_read(session_.get()) &&
        !nghttp2_session_want_write(session_.get()))
      close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    c_->close_socket_holding_lock();
    stall_timer_.cancel();
    unadmitted_room_.cancel();
  }

 public:
  // For run_stall_timer, holding the I/O lock.
  bool closed() const { return closed_; }
  Clock::time_point deadline() const { return next_deadline(); }
  // Idle too long, the client is told first that no more streams will be taken.
  void expire() {
    if (idle()) go_away();
    close();
  }
 private:
  bool idle() const { return streams_.empty() && handlers_ == 0; }

  // The nearest moment by which the client must have sent or taken something:
  // the rest of a request, a reply, or (with no stream open) a next request.
  Clock::time_point next_deadline() const {
    const auto& limits = c_->limits;
    auto deadline = Clock::time_point::max();
    if (writing_) deadline = std::min(deadline, write_since_ + limits.stall_timeout);
    if (idle()) deadline = std::min(deadline, idle_since_ + limits.idle_timeout);
    for (const auto& stream : streams_) {
      if (stream->waiting_on_client()) deadline = std::min(deadline, stream->waiting_since + limits.stall_timeout);
      if (stream->receiving_body()) deadline = std::min(deadline, stream->pace.due());
    }
    return deadline;
  }

  // Runs `task` apart; the connection ends only after every task has.
  void spawn(awaitable<void> task) {
    ++tasks_;
    asio::co_spawn(c_->executor, std::move(task), [self = shared_from_this()](std::exception_ptr) {
      const auto lock = self->c_->lock_io();
      self->task_ended();
    });
  }

  void task_ended() {
    if (--tasks_ == 0) quiet_.cancel();
  }

  // An asynchronous handler runs on its own, so one that blocks holds up no
  // other stream; its reply is sent from wherever it ends. An immediate
  // one answers here.
  void dispatch(const std::shared_ptr<Stream>& stream) {
    const bool refused = stream->phase == Stream::Phase::guard_refused;
    stream->phase = Stream::Phase::handling;
    std::optional<Router::Dispatch> dispatched;
    if (refused) {
      dispatched.emplace(std::move(stream->reply));
    } else {
      try {
        dispatched.emplace(c_->router->dispatch(stream->request));
      } catch (...) {  // a failing handler costs only its stream
        release_body(*stream);
        if (!stream->closed) reset(*stream, Stream::Phase::failed, NGHTTP2_INTERNAL_ERROR);
        return;
      }
    }
    if (auto* reply = std::get_if<HttpReply>(&*dispatched)) {
      release_body(*stream);
      if (!stream->closed) submit(*stream, std::move(*reply));
      return;
    }
    ++handlers_;
    ++tasks_;
    asio::co_spawn(c_->executor, std::move(std::get<awaitable<HttpReply>>(*dispatched)),
                   [self = shared_from_this(), stream](std::exception_ptr error, HttpReply reply) {
                     std::optional<HttpReply> answer;
                     if (!error) answer = std::move(reply);  // a failing handler costs only its stream
                     const auto lock = self->c_->lock_io();
                     self->answered(*stream, std::move(answer));
                   });
  }

  void answered(Stream& stream, std::optional<HttpReply> reply) {
    now_ = Clock::now();
    release_body(stream);
    if (--handlers_ == 0 && streams_.empty()) mark_idle();
    if (!stream.closed && !closed_) {
      if (reply)
        submit(stream, std::move(*reply));
      else
        reset(stream, Stream::Phase::failed, NGHTTP2_INTERNAL_ERROR);
      flush();
    }
    show_progress();
    task_ended();
  }

  void release_body(Stream& stream) {
    if (stream.body_held == 0) return;
    stream.request.body = std::string();
    c_->bodies.give_back(std::exchange(stream.body_held, 0));
  }

  void mark_idle() {
    idle_since_ = now_;
    got_on_ = now_;
    show_progress();
  }

  // A limit answered before the request has ended; the stream is reset when
  // the client goes on sending after the reply is out.
  void refuse_early(Stream& stream, HttpReply reply) {
    release_body(stream);
    submit(stream, std::move(reply), Stream::Phase::answered_early);
  }

  void reset(Stream& stream, Stream::Phase phase, std::uint32_t error_code) {
    stream.phase = phase;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, error_code);
  }

  void submit(Stream& stream, HttpReply reply, Stream::Phase phase = Stream::Phase::replying) {
    stream.phase = phase;
    stream.reply = framed_for(stream.request.target, std::move(reply));
    stream.sent = 0;
    stream.waiting_since = now_;
    auto text_of = [](auto number, auto& text) {
      return std::string_view(text.data(), std::to_chars(text.data(), text.data() + text.size(), number).ptr);
    };
    const std::string_view status = text_of(stream.reply.status, stream.status_text);
    const std::string_view length = text_of(stream.reply.body.size(), stream.length_text);
    std::array<nghttp2_nv, 6> fields;
    std::size_t count = 0;
    // The names are literals; the values but the date are the stream's own,
    // which lives until its HEADERS is out or dropped: nghttp2 need copy none.
    auto add = [&](std::string_view name, std::string_view value, std::uint8_t flags) {
      fields[count++] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                         reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                         flags};
    };
    constexpr std::uint8_t OWN = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
    add(":status", status, OWN);
    if (stream.reply.content_type) add("content-type", *stream.reply.content_type, OWN);
    add("content-length", length, OWN);
    // RFC 9110 asks both; at most one of them and the run, so six fields do.
    if (stream.reply.status == 405) add("allow", stream.reply.allow, OWN);
    if (stream.reply.status == 503) add("retry-after", text_of(stream.reply.retry_after, stream.retry_text), OWN);
    if (stream.reply.run != 0) add("lumenwick-run", text_of(stream.reply.run, stream.run_text), OWN);
    add("date", current_http_date(), NGHTTP2_NV_FLAG_NO_COPY_NAME);  // changes each second
    nghttp2_data_provider body{};
    body.source.ptr = &stream;
    body.read_callback = &provide_reply_body;
    const bool has_body = !stream.reply.body.empty() && stream.request.method != "HEAD";
    nghttp2_submit_response(session_.get(), stream.id, fields.data(), count, has_body ? &body : nullptr);
  }

  // At most MAX_CONCURRENT_STREAMS, usually a handful: a search beats a hash.
  std::vector<std::shared_ptr<Stream>>::iterator slot(std::int32_t id) {
    return std::find_if(streams_.begin(), streams_.end(), [id](const auto& stream) { return stream->id == id; });
  }
  Stream* find(std::int32_t id) {
    const auto it = slot(id);
    return it == streams_.end() ? nullptr : it->get();
  }

  // A stream object for a new stream: a spare one if there is one.
  std::shared_ptr<Stream> new_stream(std::int32_t id) {
    if (spare_.empty()) return std::make_shared<Stream>(id, now_);
    std::shared_ptr<Stream> stream = std::move(spare_.back());
    spare_.pop_back();
    stream->reuse(id, now_);
    return stream;
  }

  // Keeps a closed stream's object for the next stream, unless a handler
  // still holds it (it then goes when the handler's completion lets go).
  // Its reply is out, so that goes now; so does the room of a head larger
  // than usual, or spare objects could hold the largest heads a client sent.
  void recycle(std::shared_ptr<Stream> stream) {
    if (stream.use_count() != 1 || spare_.size() >= MAX_CONCURRENT_STREAMS) return;
    stream->reply = HttpReply{};
    if (stream->header_bytes > KEPT_HEAD_BYTES) {
      stream->request = HttpRequest{};
      stream->authority = std::string();
    }
    spare_.push_back(std::move(stream));
  }

  // The session's memory, from blocks_ (nghttp2 keeps a copy of the table).
  static BlockCache& blocks(void* user_data) { return *static_cast<BlockCache*>(user_data); }
  static void* cache_allocate(std::size_t size, void* user_data) { return blocks(user_data).allocate(size); }
  static void cache_free(void* block, void* user_data) { blocks(user_data).free(block); }
  static void* cache_allocate_zeroed(std::size_t count, std::size_t size, void* user_data) {
    return blocks(user_data).allocate_zeroed(count, size);
  }
  static void* cache_reallocate(void* block, std::size_t size, void* user_data) {
    return blocks(user_data).reallocate(block, size);
  }

  // nghttp2 calls back from inside mem_recv and mem_send, holding the I/O lock.
  static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  template <typename F>
  static int guarded(F&& f) noexcept {
    try {
      return f();
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  // nghttp2 keeps no record of a closed stream, and drops in silence a
  // request HEADERS on an identifier below the last one opened that it holds
  // no record of, or only an idle one of. Such a stream is closed (a new
  // identifier closes every lower idle one): HEADERS on it ends the
  // connection, with STREAM_CLOSED once the client had ended it. Only a
  // trailer of a stream we cut off is let pass: it may have been on the way.
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id > nghttp2_session_get_last_proc_stream_id(session)) return 0;
    nghttp2_stream* stream = nghttp2_session_find_stream(session, hd->stream_id);
    if (stream && nghttp2_stream_get_state(stream) != NGHTTP2_STREAM_STATE_IDLE) return 0;
    std::uint32_t error = NGHTTP2_PROTOCOL_ERROR;
    switch (self(user_data).closed_streams_.find(hd->stream_id)) {
      case ClosedStreams::Close::cut_off:
        return 0;
      case ClosedStreams::Close::client_ended:
        error = NGHTTP2_STREAM_CLOSED;
        break;
      case ClosedStreams::Close::unknown:
        break;
    }
    return nghttp2_session_terminate_session(session, error) == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    return guarded([&] {
      Http2Connection& c = self(user_data);
      c.streams_.push_back(c.new_stream(frame->hd.stream_id));
      c.heading_ = c.streams_.back().get();
      c.got_on_ = c.now_;
      return 0;
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    return guarded([&] {
      Http2Connection& c = self(user_data);
      // A head's fields come one after another, for the stream begun last.
      Stream* stream = c.heading_ && c.heading_->id == frame->hd.stream_id ? c.heading_ : c.find(frame->hd.stream_id);
      if (!stream || stream->phase != Stream::Phase::head) return 0;  // trailers are not kept
      stream->header_bytes += namelen + valuelen + FIELD_OVERHEAD;
      if (stream->header_bytes > c.c_->limits.max_header_bytes) {
        stream->phase = Stream::Phase::head_too_large;
        stream->request = {};
        stream->fields = 0;
        return 0;
      }
      const std::string_view n(reinterpret_cast<const char*>(name), namelen);
      const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      if (!n.starts_with(':'))
        add_field(stream->request, stream->fields, n, v);
      else if (is(n, ":method"))
        refill(stream->request.method, v);
      else if (is(n, ":path"))
        refill(stream->request.target, v);
      else if (is(n, ":authority"))
        refill(stream->authority, v);
      return 0;
    });
  }

  // A name against a literal, compared in place (string_view's compare is
  // not always inlined, and every field of every head comes here).
  template <std::size_t N>
  static bool is(std::string_view name, const char (&literal)[N]) {
    return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      Http2Connection& c = self(user_data);
      if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
      const auto it = c.slot(frame->hd.stream_id);
      if (it == c.streams_.end()) return 0;
      const std::shared_ptr<Stream> stream = *it;  // dispatch may add to the list
      const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (frame->hd.type == NGHTTP2_HEADERS &&
          (stream->phase == Stream::Phase::head || stream->phase == Stream::Phase::head_too_large)) {
        c.head_received(stream);
        stream->pace.begin(c.now_, c.c_->limits.body_rate);
        c.body_begun_ = c.body_begun_ || !ended;
      }
      if (ended && stream->phase == Stream::Phase::admitting)
        stream->ended = true;
      else if (ended && stream->receiving_body())
        c.dispatch(stream);
      return 0;
    });
  }

  void head_received(const std::shared_ptr<Stream>& shared) {
    Stream& stream = *shared;
    HttpRequest& request = stream.request;
    end_fields(request, stream.fields);
    request.connection = &c_->context;
    if (stream.phase == Stream::Phase::head_too_large) {
      refuse_early(stream, refusal_reply(431, problem_code::HEADERS_TOO_LARGE, "Request header fields too large"));
      return;
    }
    // Both name the server, and both are judged.
    if (!stream.authority.empty()) add_field(request, stream.fields, "host", stream.authority);
    GuardVerdict guarded = guard_request(request);
    if (HttpReply* refusal = guarded.refusal()) {
      stream.reply = std::move(*refusal);
      stream.phase = Stream::Phase::guard_refused;
      return;
    }
    // A declared length over the limit is refused whoever asks, as it is known from the head.
    stream.keeps_body = c_->router->wants_body(request);
    if (stream.keeps_body && declared_too_large(request)) {
      refuse_early(stream, refusal_reply(413, problem_code::BODY_TOO_LARGE, "Request body too large"));
      return;
    }
    if (const HeadAdmission* admit = c_->router->admission(request)) {
      stream.phase = Stream::Phase::admitting;
      ++admissions_;
      show_progress();
      spawn(admission(shared, *admit));
      return;
    }
    stream.phase = stream.keeps_body ? Stream::Phase::body_kept : Stream::Phase::body_dropped;
  }

  bool declared_too_large(const HttpRequest& request) const {
    const std::string* length = request.header("content-length");
    if (!length) return false;
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    return ec != std::errc{} || declared > c_->limits.max_body_bytes;
  }

  // Who is calling, judged on the head apart from the reading; the body that
  // comes meanwhile waits outside the budget.
  awaitable<void> admission(std::shared_ptr<Stream> stream, const HeadAdmission& admit) {
    std::optional<HeadVerdict> verdict;
    try {
      verdict = co_await admit(stream->request);
    } catch (...) {  // a failing admission costs only its stream
    }
    const auto lock = c_->lock_io();
    now_ = Clock::now();
    got_on_ = now_;
    --admissions_;
    admitted(stream, std::move(verdict));
    flush();
    show_progress();
  }

  // A refused stream is answered without its body ever taking room in the
  // budget, and reset when it goes on sending; an admitted one goes on as
  // any other, with what came meanwhile as the start of its body.
  void admitted(const std::shared_ptr<Stream>& stream, std::optional<HeadVerdict> verdict) {
    std::string early = std::move(stream->request.body);
    stream->request.body = std::string();
    unadmitted_bytes_ -= early.size();
    if (unadmitted_bytes_ < ADMISSION_BODY_BYTES) unadmitted_room_.cancel();
    if (stream->closed || closed_ || stream->phase != Stream::Phase::admitting) return;
    if (!verdict) {
      reset(*stream, Stream::Phase::failed, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    if (verdict->refusal) {
      if (stream->ended)
        submit(*stream, std::move(*verdict->refusal));
      else
        refuse_early(*stream, std::move(*verdict->refusal));
      return;
    }
    stream->request.gated = std::move(verdict->call);
    stream->waiting_since = now_;
    stream->pace.begin(now_, c_->limits.body_rate);
    stream->phase = stream->keeps_body ? Stream::Phase::body_kept : Stream::Phase::body_dropped;
    if (!early.empty() && stream->phase == Stream::Phase::body_kept) keep_body(*stream, early.data(), early.size());
    if (stream->ended && stream->receiving_body()) dispatch(stream);
    if (!stream->ended && stream->receiving_body()) deadline_nearer(stall_timer_, next_deadline());
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user_data) {
    return guarded([&] {
      Http2Connection& c = self(user_data);
      const auto stream = c.find(stream_id);
      if (!stream) return 0;
      stream->pace.received(len, c.now_, c.c_->limits.body_rate);
      c.got_on_ = c.now_;
      // RST_STREAM (NO_ERROR) stops an upload whose answer is out. Sent only
      // on data that came after the reply, never together with it: some
      // clients (curl 7.88) drop a reply that a reset follows in the same read.
      if (stream->phase == Stream::Phase::early_reply_out) c.reset(*stream, Stream::Phase::reset, NGHTTP2_NO_ERROR);
      if (stream->phase == Stream::Phase::admitting && stream->keeps_body) {
        c.unadmitted_bytes_ += len;
        stream->request.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      }
      if (stream->phase == Stream::Phase::body_kept) c.keep_body(*stream, data, len);
      return 0;
    });
  }

  void keep_body(Stream& stream, const void* data, std::size_t len) {
    std::string& body = stream.request.body;
    if (len > c_->limits.max_body_bytes - body.size()) {
      refuse_early(stream, refusal_reply(413, problem_code::BODY_TOO_LARGE, "Request body too large"));
      return;
    }
    if (c_->bodies.reserve(body, stream.body_held, body.size() + len) != BodyGrant::granted) {
      // Over the connection's, the peer's or the service's share: the client may try again later.
      release_body(stream);
      reset(stream, Stream::Phase::reset, NGHTTP2_REFUSED_STREAM);
      return;
    }
    body.append(static_cast<const char*>(data), len);
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
      return 0;
    const auto stream = self(user_data).find(frame->hd.stream_id);
    if (stream && stream->phase == Stream::Phase::answered_early) stream->phase = Stream::Phase::early_reply_out;
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data) {
    return guarded([&] {
      Http2Connection& c = self(user_data);
      c.closed_streams_.add(stream_id, nghttp2_session_get_stream_remote_close(session, stream_id) == 1);
      const auto it = c.slot(stream_id);
      if (it == c.streams_.end()) return 0;
      std::shared_ptr<Stream> stream = std::move(*it);
      *it = std::move(c.streams_.back());  // order does not matter
      c.streams_.pop_back();
      if (c.heading_ == stream.get()) c.heading_ = nullptr;
      stream->closed = true;
      // A request whose body was cut off still reaches the router, marked; the reply has nowhere to go.
      if (stream->receiving_body()) {
        stream->request.body_error =
            std::string("HTTP/2 stream closed before the request body ended: ") + nghttp2_http2_strerror(error_code);
        c.dispatch(stream);
      }
      if (c.streams_.empty() && c.handlers_ == 0) c.mark_idle();
      c.recycle(std::move(stream));
      return 0;
    });
  }

  // The reply body's data provider.
  static ssize_t provide_reply_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                    std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::string& body = stream.reply.body;
    const std::size_t n = std::min(length, body.size() - stream.sent);
    std::memcpy(buf, body.data() + stream.sent, n);
    stream.sent += n;
    if (stream.sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::shared_ptr<Connection> c_;
  BlockCache blocks_;  // outlives the session, which allocates from it
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> spare_;  // closed streams' objects, for new ones
  Stream* heading_ = nullptr;  // of streams_: the one whose request head began last
  FrameHeads heads_{NGHTTP2_CLIENT_MAGIC_LEN};
  ClosedStreams closed_streams_;
  Clock::time_point now_ = Clock::now();  // of the input or reply being handled: one clock read for many streams
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  bool going_away_ = false;
  int tasks_ = 0;  // spawned coroutines still running (writer, handlers)
  int handlers_ = 0;
  int admissions_ = 0;  // head admissions running (holding the I/O lock to change)
  asio::steady_timer stall_timer_;
  asio::steady_timer quiet_;  // woken when the last task has ended
  Clock::time_point idle_since_;
  // The last request bytes, reply bytes taken, or idle since (show_progress).
  Clock::time_point got_on_ = Clock::now();
  bool body_begun_ = false;  // a request head came without its end: a nearer deadline
  std::size_t unadmitted_bytes_ = 0;  // body bytes of streams being admitted (ADMISSION_BODY_BYTES)
  asio::steady_timer unadmitted_room_;  // woken when an admission lets those go
  Clock::time_point write_since_;
};

}  // namespace

awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string received) {
  const auto http2 = std::make_shared<Http2Connection>(std::move(connection));
  co_await http2->run(std::move(received));
}

}  // namespace lumenwick::server_detail
