#pragma once

// The one spelling of Asio's namespace and of the completion token the
// service's coroutines use.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varrow {

namespace net = boost::asio;

// Completes a coroutine's wait with (error_code, results...) instead of
// throwing: errors stay values at every I/O boundary.
inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

}  // namespace varrow
