/*
 * Provides the shared Liveness object, built on the first call.
 */
#include "metrics/liveness.hpp"

namespace varrow::metrics {

Liveness& liveness() noexcept {
  static Liveness instance;
  return instance;
}

}  // namespace varrow::metrics
