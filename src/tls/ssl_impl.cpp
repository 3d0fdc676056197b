// Asio's TLS implementation, compiled once like the rest of Asio
// (src/platform/asio_impl.cpp), here where OpenSSL is linked.
#include <boost/asio/ssl/impl/src.hpp>
