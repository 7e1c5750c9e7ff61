#include "transport/relay/tls_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <mutex>

#include "crypto/error.hpp"
#include "transport/session/async_queue.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::ByteView;
using base::Task;

namespace {

// Largest plaintext GnuTLS takes in one record.
constexpr std::size_t kRecordChunk = 16384;
// Several full records with their overhead: a reader with a large buffer gets them all from one
// read of the lower stream instead of one record per trip through the executor.
constexpr std::size_t kReadChunk = 128 * 1024;
// Public servers: the library's default ciphers, protocol versions TLS 1.2 and 1.3 only.
constexpr const char* kWebPkiPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

TransportError tls_io_error(std::errc code, std::string text) {
  return TransportError(IoError(std::make_error_code(code), std::move(text)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Root store

RootStore::~RootStore() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

std::shared_ptr<const RootStore> RootStore::system() {
  std::shared_ptr<RootStore> store(new RootStore());
  if (gnutls_certificate_allocate_credentials(&store->credentials_) < 0) {
    store->credentials_ = nullptr;
    return store;
  }
  const int n = gnutls_certificate_set_x509_system_trust(store->credentials_);
  store->count_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  return store;
}

TransportResult<std::shared_ptr<const RootStore>> RootStore::from_pem(std::string_view pem) {
  std::shared_ptr<RootStore> store(new RootStore());
  int rc = gnutls_certificate_allocate_credentials(&store->credentials_);
  if (rc < 0) {
    store->credentials_ = nullptr;
    return std::unexpected(TransportError::crypto_tls(gnutls_strerror(rc)));
  }
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                       static_cast<unsigned>(pem.size())};
  rc = gnutls_certificate_set_x509_trust_mem(store->credentials_, &datum, GNUTLS_X509_FMT_PEM);
  if (rc <= 0) {
    return std::unexpected(
        TransportError::crypto_tls(rc < 0 ? gnutls_strerror(rc) : "no certificate in PEM text"));
  }
  store->count_ = static_cast<std::size_t>(rc);
  return std::shared_ptr<const RootStore>(std::move(store));
}

// ---------------------------------------------------------------------------------------------
// TLS stream

struct TlsStream::Impl {
  std::mutex mu;  // the GnuTLS session and every field below
  gnutls_session_t session = nullptr;
  std::optional<crypto::tls::TlsSession> identity;  // owns `session` when set
  bool owns_session = false;
  std::shared_ptr<const RootStore> roots;  // keeps the credentials of webpki clients alive
  std::shared_ptr<TcpMuxByteStream> lower;

  // Ciphertext fetched from the lower stream and not yet taken by GnuTLS: in[in_pos, in_end).
  // Only the reader refills it, and only once GnuTLS took all of it, so the lower stream reads
  // straight into it.
  std::unique_ptr<std::uint8_t[]> in = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
  std::size_t in_pos = 0;
  std::size_t in_end = 0;
  bool lower_eof = false;
  std::optional<TransportError> read_error;

  // Ciphertext GnuTLS produced, waiting for the pump.
  base::Bytes out;
  std::uint64_t produced = 0;
  std::uint64_t written = 0;
  std::optional<TransportError> write_error;
  bool stopping = false;
  bool bye_sent = false;
  EventCount out_ready;    // the pump has work or must stop
  EventCount out_drained;  // `written` moved or the pump failed

  ~Impl() {
    if (owns_session && session) gnutls_deinit(session);
  }

  static ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t n) {
    auto* self = static_cast<Impl*>(p);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    self->out.insert(self->out.end(), bytes, bytes + n);
    self->produced += n;
    return static_cast<ssize_t>(n);
  }
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t n) {
    auto* self = static_cast<Impl*>(p);
    const std::size_t have = self->in_end - self->in_pos;
    if (have == 0) {
      if (self->lower_eof) return 0;
      gnutls_transport_set_errno(self->session, EAGAIN);
      return -1;
    }
    const std::size_t take = std::min(have, n);
    std::copy_n(self->in.get() + self->in_pos, take, static_cast<std::uint8_t*>(data));
    self->in_pos += take;
    return static_cast<ssize_t>(take);
  }
  // Required: without it GnuTLS would take the transport pointer for a file descriptor.
  static int pull_timeout(gnutls_transport_ptr_t p, unsigned int) {
    auto* self = static_cast<Impl*>(p);
    if (self->buffered() || self->lower_eof) return 1;
    gnutls_transport_set_errno(self->session, EAGAIN);
    return -1;
  }

  void install() {
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, &Impl::push);
    gnutls_transport_set_pull_function(session, &Impl::pull);
    gnutls_transport_set_pull_timeout_function(session, &Impl::pull_timeout);
    // Callers bound the handshake themselves.
    gnutls_handshake_set_timeout(session, 0);
  }

  bool buffered() const { return in_end > in_pos; }

  void kick() { out_ready.notify_all(); }

  // Waits until everything produced up to `target` reached the lower stream.
  Task<TransportResult<void>> wait_written(std::uint64_t target) {
    for (;;) {
      const std::uint64_t seen = out_drained.epoch();
      {
        std::lock_guard lock(mu);
        if (written >= target) co_return TransportResult<void>{};
        if (write_error) co_return std::unexpected(*write_error);
        if (stopping)
          co_return std::unexpected(tls_io_error(std::errc::broken_pipe, "TLS stream closed"));
      }
      co_await out_drained.wait(seen);
    }
  }

  // One read from the lower stream into `in`, unless GnuTLS left bytes there: it answers AGAIN
  // after a post-handshake message (session tickets) although the next record is buffered.
  Task<TransportResult<void>> fill() {
    {
      std::lock_guard lock(mu);
      if (buffered()) co_return TransportResult<void>{};
      if (read_error) co_return std::unexpected(*read_error);
      if (lower_eof) {
        co_return std::unexpected(
            tls_io_error(std::errc::connection_reset, "TLS stream ended without close_notify"));
      }
      in_pos = in_end = 0;
    }
    auto n = co_await lower->read_some(std::span<std::uint8_t>(in.get(), kReadChunk));
    std::lock_guard lock(mu);
    co_return took(std::move(n));
  }

  // Books one read of the lower stream into `in` (under `mu`).
  TransportResult<void> took(TransportResult<std::size_t> n) {
    if (!n) {
      read_error = n.error();
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      lower_eof = true;
    } else {
      in_end = *n;
    }
    return {};
  }

  static TransportError receive_error(ssize_t rc) {
    return rc == GNUTLS_E_PREMATURE_TERMINATION
               ? tls_io_error(std::errc::connection_reset, "TLS stream ended without close_notify")
               : tls_io_error(std::errc::protocol_error,
                              fmt::format("TLS receive failed: {}",
                                          gnutls_strerror(static_cast<int>(rc))));
  }

  // After a first record landed in buf[0, got): the records GnuTLS or `in` already hold, as long
  // as they fit, without waiting for the lower stream (under `mu`). A failure met on the way is
  // kept for the next call, which reports it after these bytes went out.
  std::size_t take_buffered(std::span<std::uint8_t> buf, std::size_t got) {
    while (got < buf.size() && (buffered() || gnutls_record_check_pending(session) > 0)) {
      const ssize_t rc = gnutls_record_recv(session, buf.data() + got, buf.size() - got);
      if (rc > 0) {
        got += static_cast<std::size_t>(rc);
        continue;
      }
      // close_notify (GnuTLS answers 0 again next time), a partial record (AGAIN) or a
      // post-handshake message: the next call deals with it.
      if (rc < 0 && gnutls_error_is_fatal(static_cast<int>(rc))) {
        read_error = receive_error(rc);
      }
      break;
    }
    return got;
  }


  // The pump: writes what GnuTLS produced, in order, until stopped or the lower stream fails.
  static Task<void> run_pump(std::shared_ptr<Impl> self) {
    base::Bytes local;
    for (;;) {
      const std::uint64_t seen = self->out_ready.epoch();
      bool stop = false;
      {
        std::lock_guard lock(self->mu);
        if (!self->out.empty()) {
          local.swap(self->out);
        } else if (self->stopping) {
          stop = true;
        }
      }
      if (stop) break;
      if (local.empty()) {
        co_await self->out_ready.wait(seen);
        continue;
      }
      auto r = co_await self->lower->write_all(local);
      {
        std::lock_guard lock(self->mu);
        if (r) {
          self->written += local.size();
        } else {
          self->write_error = r.error();
        }
      }
      self->out_drained.notify_all();
      local.clear();
      if (local.capacity() > 4 * kRecordChunk * 16) local.shrink_to_fit();
      if (!r) break;
    }
    self->out_drained.notify_all();
  }

  std::string failure_text(int rc) {
    std::string text = fmt::format("TLS handshake failed: {}", gnutls_strerror(rc));
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED || rc == GNUTLS_E_WARNING_ALERT_RECEIVED) {
      if (const char* name = gnutls_alert_get_name(gnutls_alert_get(session))) {
        text += fmt::format(" ({})", name);
      }
    }
    if (identity && identity->peer_check_error()) {
      text += ": " + identity->peer_check_error()->message();
    } else if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      gnutls_datum_t why{};
      const unsigned status = gnutls_session_get_verify_cert_status(session);
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &why, 0) >= 0) {
        text += fmt::format(": {}", reinterpret_cast<const char*>(why.data));
        gnutls_free(why.data);
      }
    }
    return text;
  }
};

TlsStream::TlsStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsStream::~TlsStream() { close(); }

namespace {

std::shared_ptr<TlsStream::Impl> new_impl(std::shared_ptr<TcpMuxByteStream> lower,
                                          gnutls_session_t session) {
  auto impl = std::make_shared<TlsStream::Impl>();
  impl->lower = std::move(lower);
  impl->session = session;
  impl->install();
  return impl;
}

}  // namespace

TransportResult<std::shared_ptr<TlsStream>> TlsStream::create(
    std::shared_ptr<TcpMuxByteStream> lower, crypto::tls::TlsConfigPtr config,
    const asio::any_io_executor& ex, const crypto::tls::TlsSessionOptions& options) {
  auto session =
      crypto::tls::TlsSession::create(std::move(config), crypto::tls::TlsCarrier::stream, options);
  if (!session) return std::unexpected(TransportError(session.error()));
  auto impl = new_impl(std::move(lower), session->native());
  impl->identity.emplace(std::move(*session));
  asio::co_spawn(ex, Impl::run_pump(impl), asio::detached);
  return std::shared_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

TransportResult<std::shared_ptr<TlsStream>> TlsStream::create_webpki_client(
    std::shared_ptr<TcpMuxByteStream> lower, std::shared_ptr<const RootStore> roots,
    const std::string& host, std::string_view alpn, const asio::any_io_executor& ex) {
  auto fail = [](int rc) {
    return std::unexpected(TransportError::crypto_tls(gnutls_strerror(rc)));
  };
  gnutls_session_t s = nullptr;
  int rc = gnutls_init(&s, GNUTLS_CLIENT);
  if (rc < 0) return fail(rc);
  // Owned by the stream from here on, so every failure below frees it.
  auto stream = adopt(std::move(lower), s, ex);
  stream->impl_->roots = roots;
  // The library's defaults still offer TLS 1.0 and 1.1 to a relay front end; only 1.2 and 1.3
  // are safe to speak to it.
  if ((rc = gnutls_priority_set_direct(s, kWebPkiPriority, nullptr)) < 0) return fail(rc);
  if (roots->credentials() == nullptr) {
    return std::unexpected(TransportError::crypto_tls("root store could not be built"));
  }
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, roots->credentials())) < 0) {
    return fail(rc);
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  if ((rc = gnutls_alpn_set_protocols(s, &proto, 1, 0)) < 0) return fail(rc);
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (ec) {
    // Only names go out as server names; an address is checked against the certificate alone.
    if ((rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, host.data(), host.size())) < 0) {
      return fail(rc);
    }
  }
  gnutls_session_set_verify_cert(s, host.c_str(), 0);
  return stream;
}

std::shared_ptr<TlsStream> TlsStream::adopt(std::shared_ptr<TcpMuxByteStream> lower,
                                            gnutls_session_t session,
                                            const asio::any_io_executor& ex) {
  auto impl = new_impl(std::move(lower), session);
  impl->owns_session = true;
  asio::co_spawn(ex, Impl::run_pump(impl), asio::detached);
  return std::shared_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

Task<TransportResult<void>> TlsStream::handshake() {
  auto self = impl_;
  for (;;) {
    int rc = 0;
    int direction = 0;
    {
      std::lock_guard lock(self->mu);
      rc = gnutls_handshake(self->session);
      direction = gnutls_record_get_direction(self->session);
    }
    self->kick();
    if (rc == GNUTLS_E_SUCCESS) co_return TransportResult<void>{};
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      if (direction == 0) {
        auto filled = co_await self->fill();
        if (!filled) {
          co_return std::unexpected(tls_io_error(
              std::errc::connection_aborted, "TLS handshake failed: " + filled.error().message()));
        }
      }
      continue;
    }
    if (!gnutls_error_is_fatal(rc)) continue;
    // GnuTLS does not tell the peer on its own.
    std::string text;
    std::uint64_t target = 0;
    {
      std::lock_guard lock(self->mu);
      text = self->failure_text(rc);
      gnutls_alert_send_appropriate(self->session, rc);
      target = self->produced;
    }
    self->kick();
    (void)co_await self->wait_written(target);
    co_return std::unexpected(tls_io_error(std::errc::protocol_error, std::move(text)));
  }
}

TransportResult<std::optional<crypto::tls::Ed25519Key>> TlsStream::verify_peer() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->identity) {
    return std::unexpected(TransportError::crypto_tls("not an identity session"));
  }
  auto r = impl_->identity->verify_after_handshake();
  if (!r) return std::unexpected(TransportError(r.error()));
  return *r;
}

std::optional<base::Bytes> TlsStream::peer_certificate() const {
  std::lock_guard lock(impl_->mu);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(impl_->session, &count);
  if (certs == nullptr || count == 0) return std::nullopt;
  return base::Bytes(certs[0].data, certs[0].data + certs[0].size);
}

std::optional<std::string> TlsStream::selected_alpn() const {
  std::lock_guard lock(impl_->mu);
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(impl_->session, &selected) < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

Task<TransportResult<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buf) {
  auto self = impl_;
  if (buf.empty()) co_return 0;
  for (;;) {
    ssize_t rc = 0;
    std::size_t got = 0;
    {
      std::lock_guard lock(self->mu);
      if (self->read_error) co_return std::unexpected(*self->read_error);
      rc = gnutls_record_recv(self->session, buf.data(), buf.size());
      if (rc > 0) got = self->take_buffered(buf, static_cast<std::size_t>(rc));
    }
    // Post-handshake messages (key updates) may need an answer.
    self->kick();
    if (rc > 0) co_return got;
    if (rc == 0) co_return 0;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      TW_CO_TRY(co_await self->fill());
      continue;
    }
    if (!gnutls_error_is_fatal(static_cast<int>(rc))) continue;
    TransportError e = Impl::receive_error(rc);
    std::lock_guard lock(self->mu);
    self->read_error = e;
    co_return std::unexpected(std::move(e));
  }
}

Task<TransportResult<void>> TlsStream::write_all(ByteView data) {
  auto self = impl_;
  std::uint64_t target = 0;
  {
    std::lock_guard lock(self->mu);
    if (self->write_error) co_return std::unexpected(*self->write_error);
    if (self->stopping || self->bye_sent) {
      co_return std::unexpected(tls_io_error(std::errc::broken_pipe, "TLS stream closed"));
    }
    std::size_t at = 0;
    while (at < data.size()) {
      const std::size_t n = std::min(kRecordChunk, data.size() - at);
      const ssize_t rc = gnutls_record_send(self->session, data.data() + at, n);
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;
      if (rc < 0) {
        co_return std::unexpected(tls_io_error(
            std::errc::protocol_error,
            fmt::format("TLS send failed: {}", gnutls_strerror(static_cast<int>(rc)))));
      }
      at += static_cast<std::size_t>(rc);
    }
    target = self->produced;
  }
  self->kick();
  co_return co_await self->wait_written(target);
}

Task<void> TlsStream::shutdown_write() {
  auto self = impl_;
  std::uint64_t target = 0;
  {
    std::lock_guard lock(self->mu);
    if (!self->bye_sent && !self->stopping) {
      self->bye_sent = true;
      for (int i = 0; i < 4; ++i) {
        const int rc = gnutls_bye(self->session, GNUTLS_SHUT_WR);
        if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) break;
      }
    }
    target = self->produced;
  }
  self->kick();
  (void)co_await self->wait_written(target);
  co_await self->lower->shutdown_write();
}

void TlsStream::close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->kick();
  impl_->out_drained.notify_all();
  if (auto* closable = dynamic_cast<ClosableByteStream*>(impl_->lower.get())) closable->close();
}

}  // namespace tarnwick::transport
