// What every stream kind shares: the forwarding of AnyStream's calls and the
// answers of kinds that do not offer an operation.
#include "lib/netstream/anystream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "lib/netstream/impl.h"

namespace tavrin::netstream {

namespace asio = boost::asio;

// Posting, rather than calling h directly, keeps the handler from running inside the call that
// started the operation, even when the result is known at once. append binds the result to the
// handler, which still runs through its own associated executor.
template <class Handler, class... Args>
void AnyStream::Impl::Complete(Handler h, Args... args) {
  asio::post(Executor(), asio::append(std::move(h), std::move(args)...));
}

// The default endpoint only fills the handler's second argument; it names no peer.
void AnyStream::Impl::Connect(const asio::ip::tcp::resolver::results_type&, ConnectHandler h) {
  Complete(std::move(h), ErrorCode(asio::error::operation_not_supported), asio::ip::tcp::endpoint());
}
void AnyStream::Impl::Connect(const asio::local::stream_protocol::endpoint&, DoneHandler h) {
  Complete(std::move(h), ErrorCode(asio::error::operation_not_supported));
}
void AnyStream::Impl::Handshake(asio::ssl::stream_base::handshake_type, DoneHandler h) {
  Complete(std::move(h), ErrorCode(asio::error::operation_not_supported));
}
// Unlike the defaults above, this reports success: a kind with no closing exchange has nothing to
// wait for.
void AnyStream::Impl::Shutdown(DoneHandler h) { Complete(std::move(h), ErrorCode()); }

AnyStream::AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// delete it, and the header only declares it. A moved-from stream holds a null impl_, so it may
// only be assigned to or destroyed.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream::executor_type AnyStream::get_executor() const noexcept { return impl_->Executor(); }
AnyStream::executor_type AnyStream::Executor(const Impl& impl) { return impl.Executor(); }

// The Start functions take the Impl, not the AnyStream, so an operation started later by a lazy
// token survives a move of the stream object, but not a Rebind that replaces the Impl.
void AnyStream::StartRead(Impl& impl, const MutableBuffers& b, IoHandler h) { impl.ReadSome(b, std::move(h)); }
void AnyStream::StartWrite(Impl& impl, const ConstBuffers& b, IoHandler h) { impl.WriteSome(b, std::move(h)); }
void AnyStream::StartWriteAll(Impl& impl, const ConstBuffers& b, bool fits, IoHandler h) {
  // ConstBuffers keeps only the first 16 non-empty buffers, so with 17 the last would be dropped
  // unnoticed; fits is then false and nothing is written. Empty buffers do not count: 20 with 4
  // empty still fit.
  if (!fits) return impl.Complete(std::move(h), ErrorCode(asio::error::invalid_argument), size_t{0});
  impl.WriteAll(b, std::move(h));
}
void AnyStream::StartConnect(Impl& impl, const asio::ip::tcp::resolver::results_type& eps, ConnectHandler h) {
  impl.Connect(eps, std::move(h));
}
void AnyStream::StartConnect(Impl& impl, const asio::local::stream_protocol::endpoint& ep, DoneHandler h) {
  impl.Connect(ep, std::move(h));
}
void AnyStream::StartHandshake(Impl& impl, asio::ssl::stream_base::handshake_type t, DoneHandler h) {
  impl.Handshake(t, std::move(h));
}
void AnyStream::StartShutdown(Impl& impl, DoneHandler h) { impl.Shutdown(std::move(h)); }
void AnyStream::StartTeardown(Impl& impl, boost::beast::role_type role, DoneHandler h) {
  impl.Teardown(role, std::move(h));
}

bool AnyStream::IsTls() const { return impl_->IsTls(); }
ssl_st* AnyStream::NativeSsl() { return impl_->NativeSsl(); }
void AnyStream::ExpiresAfter(std::chrono::steady_clock::duration d) { impl_->ExpiresAfter(d); }
void AnyStream::ExpiresAt(std::chrono::steady_clock::time_point t) { impl_->ExpiresAt(t); }
void AnyStream::ExpiresNever() { impl_->ExpiresNever(); }
void AnyStream::Close() { impl_->Close(); }
// Acts on the socket itself, whereas StartShutdown runs the stream's own closing exchange.
void AnyStream::Shutdown(asio::socket_base::shutdown_type what) { impl_->ShutdownSocket(what); }
bool AnyStream::IsOpen() const { return impl_->IsOpen(); }
size_t AnyStream::Available() const { return impl_->Available(); }
asio::ip::tcp::endpoint AnyStream::TcpRemoteEndpoint() const { return impl_->TcpRemoteEndpoint(); }
void AnyStream::NoDelay() { impl_->NoDelay(); }
ErrorCode AnyStream::Rebind(const executor_type& ex) {
  std::unique_ptr<Impl> moved;
  auto ec = impl_->Rebind(ex, moved);
  // The replacement is installed only after the old Impl's Rebind has returned, since the
  // assignment destroys that object. It depends on moved, not on ec; with moved null the present
  // Impl stays.
  if (moved) impl_ = std::move(moved);
  return ec;
}

}  // namespace tavrin::netstream
