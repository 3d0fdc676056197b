#pragma once

// The groups of instruments that the service hands down to a part that
// reports (an ingestion adapter), and the handle it holds them by. A part
// includes this, never the service's layout (service.hpp).

#include <memory>

#include "metrics/instruments.hpp"

namespace varrow::metrics {

// A group of instruments that a part of the service reports through, handed
// down by its owner (who alone knows where the group sits in the service's
// numbers), as a stats scope is. Made from the owner's group, which must
// outlive every copy; default-made, a group of its own that nobody reads (a
// part run by itself, in a test). Copies share the group.
template <class Group>
class Scope {
 public:
  Scope() : owned_(std::make_shared<Group>()), group_(owned_.get()) {}
  // Implicit: handing the owner's group down is the usual way.
  Scope(Group& group) noexcept : group_(&group) {}

  Group& operator*() const noexcept { return *group_; }
  Group* operator->() const noexcept { return group_; }

 private:
  std::shared_ptr<Group> owned_;
  Group* group_;
};

// What one ingestion adapter did with the requests it received: every
// received request is either accepted or rejected for one reason.
struct AdapterMetrics {
  Counter received;
  Counter accepted;
  Counter rejected_invalid;       // unreadable body or payload
  Counter rejected_backlog_full;  // refused while the request backlog is full
  Counter rejected_stopping;      // refused during the orderly stop
  Counter bytes;                  // bodies, payloads or messages as they arrived (compressed or not)
};

// The NATS ingestion connection: 1 while connected to a server;
// reconnections after a lost connection. Durable ingestion (JetStream): the
// consumer's messages not yet handed to any instance, and those handed out
// more than once and not yet acknowledged, as the server last told; the
// highest stream sequence whose row this instance committed.
struct NatsMetrics {
  Gauge connected;
  Counter reconnects;
  Gauge jetstream_pending;
  Gauge jetstream_redelivered;
  Gauge jetstream_stored_position;
};

}  // namespace varrow::metrics
