#pragma once

// A durable JetStream pull consumer through the C client's js* API.
//
// Contract: every call here blocks (each is a request to the server) and is
// made on a thread of the caller's own, never on a runtime thread. Nothing
// throws; failures come back as values. acknowledge() may be called from any
// thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "model/generic_error.hpp"
#include "model/result.hpp"
#include "nats/client.hpp"

namespace varrow::nats {

struct JetStreamTarget {
  std::string stream;
  std::string consumer;
  // What the stream captures (and the consumer reads).
  std::string subject;
  // Make the stream and the consumer when they are missing.
  bool create = false;
  // For a consumer made here: how many messages may wait for their
  // acknowledgement before the server hands out no more.
  std::int64_t max_ack_pending = 20000;
  // For a consumer made here: how long a message may go unacknowledged before
  // the server hands it out again.
  std::chrono::milliseconds ack_wait{30000};
};

struct JetStreamFailure {
  enum class Kind : std::uint8_t {
    Unavailable,  // no server, or JetStream not on: worth trying again
    Missing,      // the stream or the consumer does not exist and may not be made
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
};

struct MessageDeleter {
  void operator()(natsMsg* msg) const noexcept { natsMsg_Destroy(msg); }
};
// Shared: the message waits for its acknowledgement wherever its request went.
using SharedMessage = std::shared_ptr<natsMsg>;

// One message of the stream as delivered, its bytes copied out.
struct StreamMessage {
  std::string subject;
  std::string payload;
  std::uint64_t stream_sequence = 0;
  // How many times the server has delivered it, this time included.
  std::uint64_t deliveries = 0;
  SharedMessage handle;
};

// The consumer's state as the server tells it.
struct ConsumerState {
  std::uint64_t pending = 0;     // not yet delivered to anyone
  std::int64_t redelivered = 0;  // delivered more than once, not yet acknowledged
  std::uint64_t ack_floor = 0;   // every stream sequence up to here is acknowledged
};

class JetStreamConsumer {
 public:
  // Finds (or, with `create`, makes) the stream and the durable pull
  // consumer, and subscribes to the inbox its pull requests name.
  static Result<std::unique_ptr<JetStreamConsumer>, JetStreamFailure> open(Connection connection,
                                                                           const JetStreamTarget& target);
  ~JetStreamConsumer();
  JetStreamConsumer(const JetStreamConsumer&) = delete;
  JetStreamConsumer& operator=(const JetStreamConsumer&) = delete;

  // Up to `batch` messages, waiting at most `wait` for the first; none when
  // nothing came in time. A failure means the connection is away for now.
  Result<std::vector<StreamMessage>, GenericError> fetch(int batch, std::chrono::milliseconds wait);

  Result<ConsumerState, GenericError> state();

  // Tells the server the message is done with (fire and forget: a lost
  // acknowledgement only means the message comes again). Any thread.
  void acknowledge(natsMsg& msg) noexcept;
  // Asks the server to hand the message out again after `delay`. Any thread.
  void hand_back(natsMsg& msg, std::chrono::milliseconds delay) noexcept;

  // The most one fetch asks for.
  static constexpr int kMaxBatch = 100000;

  // The key of the stream's present incarnation: its name and its creation
  // time, so that a stream made anew under the same name has another.
  const std::string& log_key() const { return log_key_; }

 private:
  JetStreamConsumer(Connection connection, jsCtx* context, natsSubscription* subscription, std::string inbox,
                    JetStreamTarget target, std::string log_key);

  enum class Taken : std::uint8_t { Message, End, Refused, Other };
  // Sorts one delivery on the inbox: a stream message goes into `messages`;
  // a status may end the request or refuse it (its text into `refusal`).
  Taken take(natsMsg* raw, std::vector<StreamMessage>& messages, std::string& refusal);

  Connection connection_;
  jsCtx* context_;
  // The inbox the pull requests name for their answers, and its subscription.
  natsSubscription* subscription_;
  std::string inbox_;
  std::string next_subject_;
  JetStreamTarget target_;
  std::string log_key_;
};

}  // namespace varrow::nats
