#pragma once

// The live feed's own connection to NATS, for `api.feed: nats`: every
// instance publishes the records it stores on one subject and reads every
// instance's from it. Separate from ingestion's connection, which may be in a
// queue group and ends for good when its first connect fails; this one keeps
// trying in the background.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/nats.hpp"
#include "feed/registry.hpp"
#include "model/generic_error.hpp"
#include "model/result.hpp"
#include "nats/client.hpp"
#include "platform/channel.hpp"

namespace varrow::feed::shared {

// The subject records are shared on: the prefix followed by two tokens, so
// that ingestion's subscription (the prefix followed by one token, or a
// literal "*" when the prefix has no trailing dot) never receives one as a
// log request.
std::string feed_subject(const std::string& topic_prefix);

// Whether the feed reaches NATS, logged once per change.
class LinkState {
 public:
  // The state right after connecting; ignored once a change has been heard.
  void initial(bool connected);
  // From the client's threads; never throws.
  void changed(bool connected) noexcept;
  bool connected();

 private:
  void note(bool connected, bool first);

  std::mutex mutex_;  // guards the members below; held for one log line at most
  bool heard_ = false;
  bool connected_ = false;
};

class FeedLink {
 public:
  // What waits to be published is bounded in bytes: past it a group is not
  // published (the other instances then read its records from the database).
  static constexpr std::size_t kMaxPendingBytes = 64 * 1024 * 1024;

  // Connects (in the background while no server answers) and subscribes to
  // the feed subject; every message received goes into `deliveries`. Fails
  // only when the client cannot even be set up (a malformed address, say).
  // Messages carry `instance` and are numbered 1, 2, 3, ...; after one,
  // what is committed within `publish_window` waits for the window's end and
  // goes out with it, so that a busy instance sends fewer, fuller messages.
  static boost::asio::awaitable<Result<std::shared_ptr<FeedLink>, GenericError>> open(
      const config::NatsConfig& config, Sender<nats::Delivery> deliveries, std::uint64_t instance,
      std::chrono::milliseconds publish_window, nats::ClientOptions options = {});

  // Hands a committed group (ascending ids; texts kept alive by `keep`) to
  // the publishing thread; never waits.
  void publish(std::shared_ptr<const void> keep, std::vector<TextRecord> records);
  // The receiving side took `delivery` out of the link's bounded buffer.
  void taken(const nats::Delivery& delivery) { bridge_->taken(delivery); }
  const std::string& subject() const { return subject_; }
  // Whether the records of the other instances arrive over NATS now.
  bool connected() const { return state_->connected(); }

  struct Outgoing;

 private:
  FeedLink() = default;

  std::string subject_;
  std::shared_ptr<LinkState> state_;
  nats::Connection connection_;
  nats::Subscription subscription_;
  std::shared_ptr<nats::Bridge> bridge_;
  std::shared_ptr<Outgoing> outgoing_;
};

}  // namespace varrow::feed::shared
