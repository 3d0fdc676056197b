#pragma once

// The listeners' TLS context as the layers that only pass it on see it,
// without OpenSSL's or Asio's headers.

#include <memory>

namespace varrow::tls {

class ServerContext;
// Null: the listener speaks plain TCP.
using ServerContextHandle = std::shared_ptr<ServerContext>;

}  // namespace varrow::tls
