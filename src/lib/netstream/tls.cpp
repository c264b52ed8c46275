// TLS over a plain AnyStream: one instantiation of Beast's ssl_stream serves
// TCP and unix-domain sockets alike; expiries and closing act on the plain
// stream underneath.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/netstream/anystream.h"
#include "lib/netstream/impl.h"

namespace tavrin::netstream {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A sink for the records of one write: everything the TLS session writes
// is appended to the std::string the BIO's data points at, and never
// refused, so a write of any length is made into records in one call.
BIO_METHOD* RecordSink() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls records");
    BIO_meth_set_write_ex(meth, [](BIO* b, const char* data, size_t n, size_t* written) -> int {
      static_cast<std::string*>(BIO_get_data(b))->append(data, n);
      *written = n;
      return 1;
    });
    BIO_meth_set_ctrl(meth, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(meth, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return meth;
  }();
  return m;
}

// The most plain text one record carries.
constexpr size_t kRecord = 16 * 1024;
// What a connection keeps of its record buffer between writes.
constexpr size_t kKeptRecords = 64 * 1024;
// More than a record adds to its plain text (header, content type, nonce,
// tag) in any of the protocol versions and ciphers offered.
constexpr size_t kRecordOverhead = 64;
// The plain text turned into records before they are sent: a write of
// megabytes goes out in pieces of this through one buffer, instead of one
// buffer of its whole size whose pages are faulted in afresh for each reply.
constexpr size_t kBatch = 256 * 1024;

class TlsImpl final : public StreamImpl<beast::ssl_stream<AnyStream>> {
 public:
  TlsImpl(AnyStream plain, asio::ssl::context& ctx) : StreamImpl(std::move(plain), ctx) {}
  ~TlsImpl() override { BIO_free(sink_); }
  TlsImpl(const TlsImpl&) = delete;
  TlsImpl& operator=(const TlsImpl&) = delete;

  AnyStream::executor_type Executor() const override { return Low().get_executor(); }
  void Connect(const asio::ip::tcp::resolver::results_type& eps, ConnectHandler h) override {
    Low().AsyncConnect(eps, std::move(h));
  }
  void Connect(const asio::local::stream_protocol::endpoint& ep, DoneHandler h) override {
    Low().AsyncConnect(ep, std::move(h));
  }

  bool IsTls() const override { return true; }
  ssl_st* NativeSsl() override { return s_.native_handle(); }
  void Handshake(asio::ssl::stream_base::handshake_type t, DoneHandler h) override {
    s_.async_handshake(t, std::move(h));
  }
  void Shutdown(DoneHandler h) override { s_.async_shutdown(std::move(h)); }

  void ExpiresAfter(std::chrono::steady_clock::duration d) override { Low().ExpiresAfter(d); }
  void ExpiresAt(std::chrono::steady_clock::time_point t) override { Low().ExpiresAt(t); }
  void ExpiresNever() override { Low().ExpiresNever(); }
  void Close() override { Low().Close(); }
  void ShutdownSocket(asio::socket_base::shutdown_type what) override { Low().Shutdown(what); }
  bool IsOpen() const override { return Low().IsOpen(); }
  asio::ip::tcp::endpoint TcpRemoteEndpoint() const override { return Low().TcpRemoteEndpoint(); }
  void NoDelay() override { Low().NoDelay(); }
  ErrorCode Rebind(const AnyStream::executor_type& ex, std::unique_ptr<AnyStream::Impl>&) override {
    return Low().Rebind(ex);
  }

  void WriteAll(const ConstBuffers& b, IoHandler h) override {
    SSL* ssl = s_.native_handle();
    BIO* pair = SSL_get_wbio(ssl);
    // Before the handshake, or with output of the layer's own still queued
    // (an operation of it in progress), the layer writes as it always does.
    if (!pair || !SSL_is_init_finished(ssl) || BIO_wpending(pair) > 0 || asio::buffer_size(b) == 0)
      return asio::async_write(s_, b, std::move(h));
    records_.clear();
    // Room for the batch's records at once: grown append by append, a body
    // was copied again at each doubling.
    const size_t plain = std::min(asio::buffer_size(b), kBatch);
    records_.reserve(plain + (plain / kRecord + 1) * kRecordOverhead);
    if (!sink_) {
      sink_ = BIO_new(RecordSink());
      if (!sink_) return asio::async_write(s_, b, std::move(h));
      BIO_set_data(sink_, &records_);
    }
    // The session gives up its reference to the pair with the swap; the one
    // taken here is handed back when the pair is put back. The sink is the
    // connection's for all its writes: the session's reference to it ends
    // when the pair goes back, this one with the stream.
    BIO_up_ref(pair);
    BIO_up_ref(sink_);
    SSL_set0_wbio(ssl, sink_);
    size_t made = 0;  // plain text bytes turned into records
    ErrorCode failed;
    std::array<char, kRecord> joined;
    auto it = b.begin();
    size_t off = 0;  // into *it
    bool more = false;  // the batch is full: the rest follows it the same way
    while (it != b.end()) {
      if (made >= kBatch) {
        more = true;
        break;
      }
      // One record's worth: straight from the buffer when it holds that
      // much, else joined from the buffers it spans.
      const char* data = static_cast<const char*>(it->data()) + off;
      size_t len = std::min(kRecord, it->size() - off);
      if (len < kRecord && std::next(it) != b.end()) {
        size_t got = 0;
        for (auto j = it; j != b.end() && got < kRecord; ++j) {
          size_t from = j == it ? off : 0;
          size_t n = std::min(kRecord - got, j->size() - from);
          std::memcpy(joined.data() + got, static_cast<const char*>(j->data()) + from, n);
          got += n;
        }
        data = joined.data();
        len = got;
      }
      ERR_clear_error();
      size_t written = 0;
      if (SSL_write_ex(ssl, data, len, &written) <= 0) {
        const int err = SSL_get_error(ssl, 0);
        // Wanting to read (a renegotiation) or write: the layer goes on
        // with the rest once the records made so far are out.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          const unsigned long code = ERR_get_error();
          failed = code ? ErrorCode(static_cast<int>(code), asio::error::get_ssl_category())
                        : ErrorCode(asio::ssl::error::unspecified_system_error);
        }
        break;
      }
      made += written;
      // Past what was written, across the buffers it took.
      for (size_t left = written; left > 0 && it != b.end();) {
        size_t n = std::min(left, it->size() - off);
        off += n;
        left -= n;
        if (off == it->size()) {
          ++it;
          off = 0;
        }
      }
    }
    SSL_set0_wbio(ssl, pair);  // drops the session's reference to the sink
    if (failed) {
      records_.clear();
      auto ex = h.get_executor();
      return asio::post(ex, asio::append(std::move(h), failed, size_t{0}));
    }
    // What the records did not cover goes through the layer after them.
    std::vector<asio::const_buffer> rest;
    for (; it != b.end(); ++it, off = 0)
      rest.emplace_back(static_cast<const char*>(it->data()) + off, it->size() - off);
    asio::async_write(Low(), asio::buffer(records_), Sent{std::move(h), this, made, ConstBuffers(rest), more});
  }

 private:
  // Completion of the records' write: the rest (if any) through the layer,
  // then the caller's handler, on its executor, with the plain bytes.
  struct Sent {
    IoHandler h;
    TlsImpl* self;
    size_t made;
    ConstBuffers rest;
    bool more;
    using executor_type = AnyStream::executor_type;
    executor_type get_executor() const noexcept { return h.get_executor(); }
    void operator()(ErrorCode ec, size_t) {
      if (!ec && more && rest.begin() != rest.end()) {
        // The next batch, in the same buffer.
        self->records_.clear();
        auto ex = h.get_executor();
        self->WriteAll(rest, IoHandler(asio::bind_executor(ex,
                                                           [h = std::move(h), made = made](ErrorCode ec2, size_t n) mutable {
                                                             h(ec2, ec2 ? size_t{0} : made + n);
                                                           }),
                                       ex));
        return;
      }
      if (self->records_.capacity() > kKeptRecords)
        std::string().swap(self->records_);
      else
        self->records_.clear();
      if (ec) return h(ec, size_t{0});
      if (rest.begin() == rest.end()) return h(ec, made);
      auto ex = h.get_executor();
      asio::async_write(self->s_, rest,
                        asio::bind_executor(ex, [h = std::move(h), made = made](ErrorCode ec2, size_t n) mutable {
                          h(ec2, ec2 ? size_t{0} : made + n);
                        }));
    }
  };

  std::string records_;  // the records of the write in progress
  BIO* sink_ = nullptr;  // appends to records_; made at the first write
  AnyStream& Low() { return s_.next_layer(); }
  const AnyStream& Low() const { return const_cast<beast::ssl_stream<AnyStream>&>(s_).next_layer(); }
};

}  // namespace

AnyStream AnyStream::Tls(AnyStream plain, asio::ssl::context& ctx) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(plain), ctx));
}

}  // namespace tavrin::netstream
