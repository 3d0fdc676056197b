/*
 * Builds OpenSSL server contexts from the configured certificate, key and optional client CA, and
 * replaces the current one on reload. make and reload share make_context, so both apply the same
 * checks. The mutex guards the shared pointer alone: a caller of current keeps its context alive
 * while a reload puts another in place.
 */
#include "tls/server_context.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace varrow::tls {
namespace {

// OpenSSL's reasons for the last failures, oldest first, then cleared.
std::string openssl_reasons() {
  std::string out;
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, which ends the
  // loop.
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    if (!out.empty()) out += "; ";
    out += text.data();
  }
  return out.empty() ? std::string("unknown reason") : out;
}

Result<std::shared_ptr<Context>, std::string> make_context(const config::TlsConfig& config) {
  namespace ssl = boost::asio::ssl;
  // Entries left on this thread by earlier calls would otherwise show up among the reasons of a
  // failure below.
  ERR_clear_error();
  auto context = std::make_shared<Context>(Context::tls_server);
  SSL_CTX* native = context->native_handle();
  auto failed = [](std::string_view what, std::string_view file) {
    return fmt::format("{} {}: {}", what, file, openssl_reasons());
  };
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return failed("TLS versions", "");
  // Renegotiation lets a client make the server redo its costliest step at will.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(native, config.cert_file.c_str()) != 1) {
    return failed("cannot use the certificate", config.cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(native, config.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return failed("cannot use the key", config.key_file);
  }
  if (SSL_CTX_check_private_key(native) != 1) return failed("the key does not match the certificate", config.key_file);
  if (!config.client_ca_file.empty()) {
    // The file serves twice: here it fills the store that client certificates are verified
    // against, and below it gives the names sent to clients to help them choose a certificate.
    if (SSL_CTX_load_verify_locations(native, config.client_ca_file.c_str(), nullptr) != 1) {
      return failed("cannot use the client CA", config.client_ca_file);
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.client_ca_file.c_str());
    if (names == nullptr) return failed("no CA names in", config.client_ca_file);
    // The context takes ownership of the list, so it must not be freed here.
    SSL_CTX_set_client_CA_list(native, names);
    // Asked for, not required: a client without one still has its token.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // A resumed session keeps its verified client; the context must say
    // whose sessions these are, or OpenSSL refuses to resume them.
    static constexpr unsigned char kSessionContext[] = "varrow";
    // The size less one leaves out the terminating zero, giving an identifier of 6 bytes.
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  }
  return context;
}

}  // namespace

Result<std::shared_ptr<ServerContext>, std::string> ServerContext::make(const config::TlsConfig& config) {
  auto context = make_context(config);
  if (!context) return context.error();
  return std::shared_ptr<ServerContext>(new ServerContext(config, std::move(*context)));
}

Result<void, std::string> ServerContext::reload() {
  // Built before the lock is taken, so current never waits for files to be read, and a failure
  // leaves the old context in use.
  auto context = make_context(config_);
  if (!context) return context.error();
  std::lock_guard lock(mutex_);
  context_ = std::move(*context);
  return {};
}

std::shared_ptr<Context> ServerContext::current() const {
  std::lock_guard lock(mutex_);
  return context_;
}

std::string verified_peer_name(SSL* ssl) {
  // This call takes a reference of its own, which is why the certificate is freed below.
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (certificate == nullptr) return {};
  std::string name;
  // The result is also X509_V_OK when the peer sent no certificate, so it means something only
  // after the null check above.
  if (SSL_get_verify_result(ssl) == X509_V_OK) {
    std::array<char, 256> common_name{};
    const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common_name.data(),
                                                 static_cast<int>(common_name.size()));
    // The length is negative when the subject has no common name; the result is then empty, as for
    // an unverified certificate.
    if (length > 0) name.assign(common_name.data(), static_cast<std::size_t>(length));
  }
  X509_free(certificate);
  return name;
}

}  // namespace varrow::tls
