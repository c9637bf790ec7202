// TLS over a stream socket, with OpenSSL reading and writing buffers of the stream's own.
//
// Asio's ssl::stream hands the socket one TLS record (at most 17 KiB) per system call in
// each direction, so a relay forwarding 256 KiB messages spends its time in the kernel, not
// in the cipher. This stream encrypts up to kBatch bytes of plaintext per write into as many
// records as it takes and gives them to the socket in one call, and takes whatever
// ciphertext the socket holds (up to kBatch) in one read.
//
// The stream models Asio's AsyncStream and SyncStream with the handshake and shutdown calls
// of ssl::stream, so Beast's HTTP and WebSocket code runs on it unchanged; teardown() and
// async_teardown() below let a WebSocket close it. Reads and writes may be outstanding at
// the same time (one of each); everything runs on the executor of the layer below.
//
// OpenSSL also writes while it reads: the answer to the peer's key update, an alert (the
// refusal of a renegotiation). A read sends such records itself when no write is on the
// socket; while one is, the write takes them along before it completes, and a read that
// finds more than kOutputBound waiting sends (or waits for) them before it takes more
// ciphertext. One sender is on the socket at a time, records go in the order OpenSSL wrote
// them, and a peer that makes the stream write without reading its answers stops being read.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/net.h"

namespace talvora::protocol {

template <class NextLayer>
class TlsStreamOver {
 public:
  using next_layer_type = NextLayer;
  using lowest_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  using handshake_type = net::ssl::stream_base::handshake_type;

  // Plaintext encrypted per write call, and the most ciphertext taken per read.
  static constexpr std::size_t kBatch = 256 * 1024;
  // Ciphertext written during reads that may wait for a running write to take it along;
  // beyond it a read sends it first.
  static constexpr std::size_t kOutputBound = 64 * 1024;

  template <class Arg>
  TlsStreamOver(Arg&& next, net::ssl::context& ctx)
      : s_(std::make_unique<State>(std::forward<Arg>(next), ctx)) {}
  TlsStreamOver(TlsStreamOver&&) noexcept = default;
  TlsStreamOver& operator=(TlsStreamOver&&) noexcept = default;

  executor_type get_executor() noexcept { return s_->next.get_executor(); }
  NextLayer& next_layer() noexcept { return s_->next; }
  const NextLayer& next_layer() const noexcept { return s_->next; }
  SSL* native_handle() noexcept { return s_->ssl; }
  // Ciphertext OpenSSL wrote that is not on the socket yet, and the records being sent.
  std::size_t pendingOutput() const noexcept {
    return s_->out.size() + (s_->sending ? s_->tx.size() : 0);
  }

  // --- asynchronous ---------------------------------------------------------------------

  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    return net::async_compose<Token, void(error_code)>(HandshakeOp(s_.get(), type), token,
                                                       s_->next);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_compose<Token, void(error_code, std::size_t)>(
        ReadOp<MutableBuffers>(s_.get(), buffers), token, s_->next);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_compose<Token, void(error_code, std::size_t)>(
        WriteOp<ConstBuffers>(s_.get(), buffers), token, s_->next);
  }

  // Sends the close notification; does not wait for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return net::async_compose<Token, void(error_code)>(ShutdownOp(s_.get()), token, s_->next);
  }

  // --- blocking -------------------------------------------------------------------------

  void handshake(handshake_type type, error_code& ec) {
    State& s = *s_;
    s.begin(type);
    for (;;) {
      Step step = s.handshakeStep();
      if (step.output) {
        error_code wec;
        s.sendAll(wec);
        if (wec && !step.ec) step.ec = wec;
      }
      if (step.ec || step.done) {
        ec = step.ec;
        return;
      }
      std::size_t got = s.next.read_some(s.rxBuffer(), ec);
      if (ec) return;
      s.feed(got);
    }
  }
  void handshake(handshake_type type) {
    error_code ec;
    handshake(type, ec);
    if (ec) throw boost::system::system_error(ec);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    State& s = *s_;
    ec = {};
    if (net::buffer_size(buffers) == 0) return 0;
    for (;;) {
      std::size_t n = s.decrypt(buffers, ec);
      if (!s.out.empty()) {
        // What OpenSSL answered while reading goes out before anything else happens.
        error_code wec;
        s.sendAll(wec);
        if (wec && n == 0 && !ec) ec = wec;
      }
      if (n > 0 || ec) return n;
      std::size_t got = s.next.read_some(s.rxBuffer(), ec);
      if (ec) {
        ec = truncatedIfEof(ec);
        return 0;
      }
      s.feed(got);
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    State& s = *s_;
    ec = {};
    std::size_t n = s.encrypt(buffers, ec);
    if (n == 0 && ec) return 0;
    // The records of this write, after any that were waiting.
    s.sendAll(ec);
    return ec ? 0 : n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  void shutdown(error_code& ec) {
    ec = {};
    s_->closeNotify();
    s_->sendAll(ec);
  }

 private:
  // The outcome of one handshake step: finished, failed, or waiting for the peer; `output`
  // when ciphertext waits in `tx` to be sent first.
  struct Step {
    bool done = false;
    bool output = false;
    error_code ec;
  };

  static error_code truncatedIfEof(error_code ec) {
    // The connection ended without the peer's close notification.
    return ec == net::error::eof ? error_code(net::ssl::error::stream_truncated) : ec;
  }

  struct State {
    NextLayer next;
    SSL* ssl = nullptr;
    // Ciphertext from the peer: one socket read, of which OpenSSL has taken [0, rxPos).
    std::vector<unsigned char> rx;
    std::size_t rxPos = 0, rxLen = 0;
    // The socket read grows from one record to kBatch while reads keep filling it, so an
    // idle connection holds little.
    std::size_t rxSize = 17 * 1024;
    // Ciphertext OpenSSL wrote, and the ciphertext being sent (never touched while a write
    // is on the socket: records written meanwhile wait in `out`).
    std::vector<unsigned char> out, tx;
    // A write of `tx` is on the socket. `idle` wakes the operations waiting for it to end
    // (its pending waits are cancelled whenever a sender leaves the socket); `alive` tells a
    // woken operation whether the stream still exists.
    bool sending = false;
    net::steady_timer idle;
    std::shared_ptr<char> alive = std::make_shared<char>();

    template <class Arg>
    State(Arg&& n, net::ssl::context& ctx) : next(std::forward<Arg>(n)), idle(next.get_executor()) {
      // It never expires: only cancel() ends its waits (a new expiry would cancel them too).
      idle.expires_at(net::steady_timer::time_point::max());
      ssl = SSL_new(ctx.native_handle());
      BIO* rbio = BIO_new(bioMethod());
      BIO* wbio = BIO_new(bioMethod());
      if (!ssl || !rbio || !wbio) {
        if (ssl) SSL_free(ssl);
        if (rbio) BIO_free(rbio);
        if (wbio) BIO_free(wbio);
        throw boost::system::system_error(
            error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category()), "TLS");
      }
      BIO_set_data(rbio, this);
      BIO_set_data(wbio, this);
      SSL_set_bio(ssl, rbio, wbio);  // the SSL object owns both from here
      SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
      // OpenSSL takes as much of a socket read as its buffer holds in one go.
      SSL_set_read_ahead(ssl, 1);
    }
    ~State() { SSL_free(ssl); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The BIO between OpenSSL and the socket reads: OpenSSL reads ciphertext straight from
    // `rx` and writes records straight into `out`, with no buffer of OpenSSL's in between.
    static BIO_METHOD* bioMethod() {
      static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "talvora-tls");
        BIO_meth_set_create(m, [](BIO* b) {
          BIO_set_init(b, 1);
          return 1;
        });
        BIO_meth_set_read(m, [](BIO* b, char* buf, int len) -> int {
          BIO_clear_retry_flags(b);
          auto* st = static_cast<State*>(BIO_get_data(b));
          const std::size_t left = st->rxLen - st->rxPos;
          if (left == 0 || len <= 0) {
            BIO_set_retry_read(b);
            return -1;
          }
          const std::size_t n = std::min(left, static_cast<std::size_t>(len));
          std::memcpy(buf, st->rx.data() + st->rxPos, n);
          st->rxPos += n;
          return static_cast<int>(n);
        });
        BIO_meth_set_write(m, [](BIO* b, const char* buf, int len) -> int {
          BIO_clear_retry_flags(b);
          auto* st = static_cast<State*>(BIO_get_data(b));
          if (len <= 0) return 0;
          st->out.insert(st->out.end(), reinterpret_cast<const unsigned char*>(buf),
                         reinterpret_cast<const unsigned char*>(buf) + len);
          return len;
        });
        BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
          auto* st = static_cast<State*>(BIO_get_data(b));
          switch (cmd) {
            case BIO_CTRL_FLUSH:
              return 1;
            case BIO_CTRL_PENDING:
              return st ? static_cast<long>(st->rxLen - st->rxPos) : 0;
            case BIO_CTRL_WPENDING:
              return st ? static_cast<long>(st->out.size()) : 0;
            default:
              return 0;
          }
        });
        return m;
      }();
      return method;
    }

    void begin(handshake_type type) {
      if (type == net::ssl::stream_base::client)
        SSL_set_connect_state(ssl);
      else
        SSL_set_accept_state(ssl);
    }

    error_code errorOf(int ret) {
      int e = SSL_get_error(ssl, ret);
      if (e == SSL_ERROR_ZERO_RETURN) return net::error::eof;
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (code != 0) return error_code(static_cast<int>(code), net::error::get_ssl_category());
      return net::ssl::error::stream_truncated;
    }

    // Makes what OpenSSL has written the ciphertext on the socket; only when no write is.
    void beginSend() {
      tx.swap(out);
      out.clear();
      sending = true;
    }
    void endSend() {
      sending = false;
      idle.cancel();
    }

    // Blocking: sends everything OpenSSL has written, in order.
    void sendAll(error_code& ec) {
      while (!out.empty() && !ec) {
        beginSend();
        net::write(next, net::buffer(tx), ec);
        sending = false;
      }
    }

    // Where the next socket read goes; only asked for once OpenSSL has taken all of the last.
    net::mutable_buffer rxBuffer() {
      if (rx.size() < rxSize) rx.resize(rxSize);
      return net::buffer(rx.data(), rxSize);
    }

    void feed(std::size_t got) {
      rxPos = 0;
      rxLen = got;
      if (got == rxSize && rxSize < kBatch) rxSize = std::min(kBatch, rxSize * 2);
    }

    Step handshakeStep() {
      Step step;
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        step.done = true;
      } else {
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          step.ec = errorOf(r);
          if (!step.ec) step.ec = net::ssl::error::stream_truncated;
        }
      }
      // Whatever OpenSSL wrote goes out first, an alert on failure included.
      step.output = !out.empty();
      return step;
    }

    // Decrypts what OpenSSL already holds into `buffers`: the bytes copied, or 0 when it
    // needs more ciphertext (`ec` clear) or failed (`ec` set; end of file after the peer's
    // close notification).
    template <class MutableBuffers>
    std::size_t decrypt(const MutableBuffers& buffers, error_code& ec) {
      std::size_t total = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        net::mutable_buffer b = *it;
        while (b.size() > 0) {
          ERR_clear_error();
          int r =
              SSL_read(ssl, b.data(), static_cast<int>(std::min<std::size_t>(b.size(), INT_MAX)));
          if (r <= 0) {
            int e = SSL_get_error(ssl, r);
            // With what was read so far the caller is done; a failure shows again next time.
            if (total == 0 && e != SSL_ERROR_WANT_READ) ec = errorOf(r);
            ERR_clear_error();
            return total;
          }
          total += static_cast<std::size_t>(r);
          b += static_cast<std::size_t>(r);
        }
      }
      return total;
    }

    // Encrypts up to kBatch bytes of `buffers` into records after those waiting in `out`:
    // the plaintext bytes taken, 0 with `ec` set when OpenSSL refused.
    template <class ConstBuffers>
    std::size_t encrypt(const ConstBuffers& buffers, error_code& ec) {
      std::size_t total = 0;
      bool refused = false;
      for (auto it = net::buffer_sequence_begin(buffers);
           !refused && it != net::buffer_sequence_end(buffers) && total < kBatch; ++it) {
        net::const_buffer b = *it;
        while (b.size() > 0 && total < kBatch) {
          ERR_clear_error();
          int want = static_cast<int>(std::min(b.size(), kBatch - total));
          int r = SSL_write(ssl, b.data(), want);
          if (r <= 0) {
            if (total == 0) ec = errorOf(r);
            ERR_clear_error();
            refused = true;
            break;
          }
          total += static_cast<std::size_t>(r);
          b += static_cast<std::size_t>(r);
        }
      }
      return total;
    }

    // Writes the close notification after the records waiting in `out`.
    void closeNotify() {
      ERR_clear_error();
      SSL_shutdown(ssl);
      ERR_clear_error();
    }
  };

  // Sends everything in `out`, and what is added to it meanwhile, once no other write is on
  // the socket: completes when `out` is empty or the socket failed.
  struct SendOp {
    explicit SendOp(State* state) : s(state), alive(state->alive) {}
    State* s;
    std::weak_ptr<char> alive;
    int stage = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      // A stream destroyed meanwhile cancelled the wait or the write.
      if (alive.expired()) return self.complete(net::error::operation_aborted);
      if (stage == 2) {  // tx sent
        s->endSend();
        if (ec) return self.complete(ec);
      }
      if (s->out.empty()) return self.complete(error_code{});
      if (s->sending) {  // until the other sender leaves the socket
        stage = 1;
        return s->idle.async_wait(std::move(self));
      }
      stage = 2;
      s->beginSend();
      net::async_write(s->next, net::buffer(s->tx), std::move(self));
    }
  };

  // Only started with something in `out`: never completes inside the call.
  template <class Handler>
  static void asyncSend(State* s, Handler&& handler) {
    net::async_compose<Handler, void(error_code)>(SendOp(s), handler, s->next);
  }

  struct HandshakeOp {
    HandshakeOp(State* state, handshake_type t) : s(state), type(t) {}
    State* s;
    handshake_type type;
    int stage = 0;
    Step step;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t got = 0) {
      switch (stage) {
        case 0:  // started
          s->begin(type);
          break;
        case 1:  // output sent
          if (ec && !step.ec) step.ec = ec;
          if (step.ec || step.done) return self.complete(step.ec);
          break;
        case 2:  // input arrived
          if (ec) return self.complete(ec);
          s->feed(got);
          break;
        default:  // posted result
          return self.complete(step.ec);
      }
      step = s->handshakeStep();
      if (step.output) {
        stage = 1;
        return asyncSend(s, std::move(self));
      }
      if (step.ec || step.done) {
        if (stage == 0) {
          stage = 3;
          return net::post(s->next.get_executor(), std::move(self));
        }
        return self.complete(step.ec);
      }
      stage = 2;
      s->next.async_read_some(s->rxBuffer(), std::move(self));
    }
  };

  template <class MutableBuffers>
  struct ReadOp {
    ReadOp(State* state, const MutableBuffers& b) : s(state), buffers(b) {}
    State* s;
    MutableBuffers buffers;
    int stage = 0;
    std::size_t n = 0;
    error_code result;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t got = 0) {
      switch (stage) {
        case 0:
          if (net::buffer_size(buffers) == 0) {
            stage = 3;
            return net::post(s->next.get_executor(), std::move(self));
          }
          break;
        case 2:  // ciphertext arrived
          if (ec) return self.complete(truncatedIfEof(ec), 0);
          s->feed(got);
          break;
        case 4:  // what OpenSSL wrote while reading was sent
          if (ec && n == 0 && !result) result = ec;
          return finish(self);
        default:  // posted result
          return self.complete(result, n);
      }
      n = s->decrypt(buffers, result);
      // Records OpenSSL wrote while reading go now when the socket is free; a running write
      // takes them along, unless so many wait that this read sends them first.
      if (!s->out.empty() && (!s->sending || s->out.size() > kOutputBound)) {
        stage = 4;
        return asyncSend(s, std::move(self));
      }
      finish(self);
    }

    template <class Self>
    void finish(Self& self) {
      if (n > 0 || result) {
        if (stage == 0) {
          stage = 3;
          return net::post(s->next.get_executor(), std::move(self));
        }
        return self.complete(result, n);
      }
      stage = 2;
      s->next.async_read_some(s->rxBuffer(), std::move(self));
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    WriteOp(State* state, const ConstBuffers& b) : s(state), buffers(b) {}
    State* s;
    ConstBuffers buffers;
    int stage = 0;
    std::size_t n = 0;
    error_code result;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      if (stage == 0) {
        n = s->encrypt(buffers, result);
        // Refused, or nothing to write and nothing waiting: records already in `out` stay
        // there for the next sender.
        if ((n == 0 && result) || s->out.empty()) {
          stage = 3;
          return net::post(s->next.get_executor(), std::move(self));
        }
        stage = 1;
        return asyncSend(s, std::move(self));
      }
      if (stage == 1) return self.complete(ec, ec ? 0 : n);
      self.complete(result, n);
    }
  };

  struct ShutdownOp {
    explicit ShutdownOp(State* state) : s(state) {}
    State* s;
    int stage = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      if (stage == 0) {
        stage = 1;
        s->closeNotify();
        if (!s->out.empty()) return asyncSend(s, std::move(self));
        return net::post(s->next.get_executor(), std::move(self));
      }
      self.complete(ec);
    }
  };

  std::unique_ptr<State> s_;
};

// A WebSocket ends its TLS connection with the close notification and then the ordinary
// TCP teardown of the layer below.
template <class NextLayer>
void teardown(boost::beast::role_type role, TlsStreamOver<NextLayer>& stream, error_code& ec) {
  stream.shutdown(ec);
  using boost::beast::websocket::teardown;
  error_code below;
  teardown(role, stream.next_layer(), below);
  if (!ec) ec = below;
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, TlsStreamOver<NextLayer>& stream,
                    Handler&& handler) {
  stream.async_shutdown(
      [&stream, role, handler = std::forward<Handler>(handler)](error_code) mutable {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(handler));
      });
}

}  // namespace talvora::protocol
