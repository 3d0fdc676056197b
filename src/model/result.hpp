#pragma once

#include <boost/system/result.hpp>

namespace varrow {

// Every fallible operation of the service returns its error as a value.
template <class T, class E>
using Result = boost::system::result<T, E>;

}  // namespace varrow
