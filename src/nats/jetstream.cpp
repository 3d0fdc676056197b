/*
 * Pulls messages from a JetStream stream by publishing pull requests and reading their answers
 * from one inbox subscription. Opening settles the stream first, then the consumer inside it, then
 * the inbox, and only then builds the object, so a constructed consumer has everything a request
 * needs. Each fetch drains what already lies in the inbox before it asks for more, and both passes
 * sort deliveries through the same routine into stream messages and statuses. A stream message
 * carries its client handle along, because its reply subject is where the later acknowledgement or
 * hand-back is published.
 */
#include "nats/jetstream.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varrow::nats {
namespace {

// Separates the two kinds of delivery that share the inbox: a reply subject with this prefix
// belongs to a stream message, anything else is read as a status.
constexpr std::string_view kAckPrefix = "$JS.ACK.";
// How much one pull request may bring, whatever its message count.
constexpr std::int64_t kMaxRequestBytes = 32LL * 1024 * 1024;
// Extends the local deadline only and is not part of the request: a wait of 5000 ms asks the
// server for 5000 ms and listens for up to 5100 ms.
constexpr auto kAnswerMargin = std::chrono::milliseconds(100);

// Prefers the client's last error text and falls back to the status's general text when there is
// none. A leading source position is cut off, so "(conn.c:10): Timeout" becomes "Timeout"; the 3
// is the length of "): ". A code of 0 means that JetStream itself reported nothing, and no number
// is added.
std::string status_text(natsStatus status, jsErrCode code) {
  const char* last = nats_GetLastError(nullptr);
  std::string_view text = last != nullptr ? last : "";
  if (text.starts_with('(')) {
    if (auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  if (text.empty()) text = natsStatus_GetText(status);
  if (code != 0) return fmt::format("{} (JetStream error {})", text, static_cast<int>(code));
  return std::string(text);
}

// No server to ask, or a server without JetStream: nobody answers the
// JetStream API's requests, or the connection is away.
bool unavailable(natsStatus status) {
  return status == NATS_NO_RESPONDERS || status == NATS_TIMEOUT || status == NATS_NO_SERVER ||
         status == NATS_CONNECTION_CLOSED || status == NATS_CONNECTION_DISCONNECTED || status == NATS_NOT_YET_CONNECTED;
}

// The kind follows from the status alone; the JetStream code only reaches the text. Missing never
// comes from here: the two lookups below build it themselves, since only they know whether
// creating was allowed.
JetStreamFailure failure(natsStatus status, jsErrCode code, std::string_view what) {
  JetStreamFailure::Kind kind =
      unavailable(status) ? JetStreamFailure::Kind::Unavailable : JetStreamFailure::Kind::Other;
  return JetStreamFailure{kind, fmt::format("{}: {}", what, status_text(status, code))};
}

// Absence can show in the status or in the JetStream code, so either one is enough.
bool not_found(natsStatus status, jsErrCode code, jsErrCode which) { return status == NATS_NOT_FOUND || code == which; }

// unique_ptr calls its deleter only for a non-null pointer, so a lookup that left its result unset
// needs no check here.
struct StreamInfoDeleter {
  void operator()(jsStreamInfo* info) const noexcept { jsStreamInfo_Destroy(info); }
};
struct ConsumerInfoDeleter {
  void operator()(jsConsumerInfo* info) const noexcept { jsConsumerInfo_Destroy(info); }
};
using StreamInfo = std::unique_ptr<jsStreamInfo, StreamInfoDeleter>;
using ConsumerInfo = std::unique_ptr<jsConsumerInfo, ConsumerInfoDeleter>;

// Looks the stream up and makes it only when the server says it is absent and the target allows
// it. Any other lookup failure is returned as it is, so a server that is merely out of reach never
// leads to a create.
Result<StreamInfo, JetStreamFailure> find_stream(jsCtx* context, const JetStreamTarget& target) {
  jsStreamInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&raw, context, target.stream.c_str(), nullptr, &code);
  if (status == NATS_OK) return StreamInfo(raw);
  if (!not_found(status, code, JSStreamNotFoundErr)) {
    return failure(status, code, fmt::format("NATS: JetStream stream {} cannot be read", target.stream));
  }
  if (!target.create) {
    return JetStreamFailure{
        JetStreamFailure::Kind::Missing,
        fmt::format("NATS: JetStream stream {} does not exist (nats.jetstream.create is false)", target.stream)};
  }
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  // The config borrows its strings: the target's texts and the array below must stay alive until
  // js_AddStream returns.
  config.Name = target.stream.c_str();
  const char* subjects[] = {target.subject.c_str()};
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  // File storage keeps the messages across a server restart.
  config.Storage = js_FileStorage;
  // Starts from zero again so that the lookup's not-found code cannot end up in the text of a
  // failed create.
  code = static_cast<jsErrCode>(0);
  status = js_AddStream(&raw, context, &config, nullptr, &code);
  if (status != NATS_OK) {
    return failure(status, code, fmt::format("NATS: JetStream stream {} cannot be made", target.stream));
  }
  return StreamInfo(raw);
}

Result<void, JetStreamFailure> find_consumer(jsCtx* context, const JetStreamTarget& target) {
  jsConsumerInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetConsumerInfo(&raw, context, target.stream.c_str(), target.consumer.c_str(), nullptr, &code);
  ConsumerInfo info(raw);
  if (status == NATS_OK) {
    // A consumer with a deliver subject is a push consumer, which does not answer pull requests.
    // It is reported rather than replaced.
    if (info && info->Config != nullptr && info->Config->DeliverSubject != nullptr &&
        info->Config->DeliverSubject[0] != '\0') {
      return JetStreamFailure{JetStreamFailure::Kind::Other,
                              fmt::format("NATS: JetStream consumer {} pushes to {}; a pull consumer is needed",
                                          target.consumer, info->Config->DeliverSubject)};
    }
    return {};
  }
  if (!not_found(status, code, JSConsumerNotFoundErr)) {
    return failure(status, code, fmt::format("NATS: JetStream consumer {} cannot be read", target.consumer));
  }
  if (!target.create) {
    return JetStreamFailure{
        JetStreamFailure::Kind::Missing,
        fmt::format("NATS: JetStream consumer {} of stream {} does not exist (nats.jetstream.create is false)",
                    target.consumer, target.stream)};
  }
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  // The durable name keeps the consumer, and its place in the stream, on the server while nobody
  // is connected.
  config.Durable = target.consumer.c_str();
  // Each message needs its own acknowledgement; acknowledging one says nothing about those before
  // it.
  config.AckPolicy = js_AckExplicit;
  // Starts at the oldest message the stream still holds, so what was stored before the consumer
  // existed is delivered too.
  config.DeliverPolicy = js_DeliverAll;
  // The server counts in nanoseconds: 30000 ms becomes 30000000000.
  config.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(target.ack_wait).count();
  config.MaxAckPending = target.max_ack_pending;
  code = static_cast<jsErrCode>(0);
  // Cleared so that the reset below takes over only what this call wrote, even when it fails
  // without writing anything.
  raw = nullptr;
  status = js_AddConsumer(&raw, context, target.stream.c_str(), &config, nullptr, &code);
  info.reset(raw);
  if (status != NATS_OK) {
    return failure(status, code, fmt::format("NATS: JetStream consumer {} cannot be made", target.consumer));
  }
  return {};
}

}  // namespace

// Takes over the context and the subscription, which the destructor releases. next_subject_ is
// declared before target_, so it is formatted while `target` is still whole; swapping those
// members in the class would build the subject from moved-from strings. Stream S with consumer C
// gives "$JS.API.CONSUMER.MSG.NEXT.S.C".
JetStreamConsumer::JetStreamConsumer(Connection connection, jsCtx* context, natsSubscription* subscription,
                                     std::string inbox, JetStreamTarget target, std::string log_key)
    : connection_(std::move(connection)),
      context_(context),
      subscription_(subscription),
      inbox_(std::move(inbox)),
      next_subject_(fmt::format("$JS.API.CONSUMER.MSG.NEXT.{}.{}", target.stream, target.consumer)),
      target_(std::move(target)),
      log_key_(std::move(log_key)) {}

// The body runs before the members are destroyed, so connection_ still holds the connection while
// the subscription and the context made from it are released.
JetStreamConsumer::~JetStreamConsumer() {
  natsSubscription_Destroy(subscription_);
  jsCtx_Destroy(context_);
}

Result<std::unique_ptr<JetStreamConsumer>, JetStreamFailure> JetStreamConsumer::open(Connection connection,
                                                                                     const JetStreamTarget& target) {
  jsCtx* context = nullptr;
  if (natsStatus status = natsConnection_JetStream(&context, connection.get(), nullptr); status != NATS_OK) {
    return failure(status, static_cast<jsErrCode>(0), "NATS: no JetStream context");
  }
  // Until the constructor takes the context over, every early return has to release it by hand.
  auto release_context = [&] { jsCtx_Destroy(context); };
  auto stream = find_stream(context, target);
  if (!stream) {
    release_context();
    return stream.error();
  }
  if (auto consumer = find_consumer(context, target); !consumer) {
    release_context();
    return consumer.error();
  }
  // The pull requests are made here rather than through the client's own
  // fetch: the packaged client's fetch writes past the end of its message
  // array when messages of an earlier request are still queued as a new one
  // starts (after a reconnection, or a request that outlived its wait).
  natsInbox* raw_inbox = nullptr;
  if (natsStatus status = natsInbox_Create(&raw_inbox); status != NATS_OK) {
    release_context();
    return failure(status, static_cast<jsErrCode>(0), "NATS: no inbox for JetStream");
  }
  std::string inbox(raw_inbox);
  natsInbox_Destroy(raw_inbox);
  natsSubscription* subscription = nullptr;
  // Subscribed before any pull request can name the inbox, so no answer arrives without a reader.
  if (natsStatus status = natsConnection_SubscribeSync(&subscription, connection.get(), inbox.c_str());
      status != NATS_OK) {
    release_context();
    return failure(status, static_cast<jsErrCode>(0),
                   fmt::format("NATS: cannot read JetStream consumer {}", target.consumer));
  }
  // A whole batch may arrive before the reader takes it; the requests'
  // byte bound keeps the memory in check, not the client's message count.
  (void)natsSubscription_SetPendingLimits(subscription, std::max(kMaxBatch * 2, 65536), -1);
  // Uses the creation time the server reported, whether the stream was found or has just been
  // made.
  std::string log_key = fmt::format("{}@{}", target.stream, (*stream)->Created);
  return std::unique_ptr<JetStreamConsumer>(new JetStreamConsumer(std::move(connection), context, subscription,
                                                                  std::move(inbox), target, std::move(log_key)));
}

JetStreamConsumer::Taken JetStreamConsumer::take(natsMsg* raw, std::vector<StreamMessage>& messages,
                                                 std::string& refusal) {
  // Owns the message from here on: every return except Taken::Message destroys it, so the caller
  // must not touch `raw` afterwards.
  SharedMessage handle(raw, MessageDeleter{});
  const char* reply = natsMsg_GetReply(raw);
  if (reply != nullptr && std::string_view(reply).starts_with(kAckPrefix)) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, raw) != NATS_OK || meta == nullptr) {
      // Not something the server would send: without its sequence it cannot
      // be stored exactly once, so it waits for the server to hand it out
      // again rather than being taken for a stream message.
      return Taken::Other;
    }
    StreamMessage message;
    // Copied out before the metadata is destroyed on the next lines.
    message.stream_sequence = meta->Sequence.Stream;
    message.deliveries = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
    const char* subject = natsMsg_GetSubject(raw);
    message.subject = subject != nullptr ? subject : "";
    const char* data = natsMsg_GetData(raw);
    // Assigned with its length, so a payload containing zero bytes stays complete.
    if (data != nullptr) message.payload.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(raw)));
    // Moving the handle keeps the client's message alive for acknowledge() or hand_back(), which
    // read its reply subject.
    message.handle = std::move(handle);
    messages.push_back(std::move(message));
    return Taken::Message;
  }
  // A status: 404 (nothing there), 408 (the request's time is up) and 409
  // (the server ended the request) each close a request.
  const char* code = nullptr;
  if (natsMsgHeader_Get(raw, "Status", &code) != NATS_OK || code == nullptr) return Taken::Other;
  const std::string_view status(code);
  if (status == "404" || status == "408") return Taken::End;
  // What is left of the 4xx and 5xx statuses is a refusal: a 409 with the description "Consumer
  // Deleted" gives "JetStream answered 409 Consumer Deleted". Lower codes fall through to Other
  // and do not end the request.
  if (status.starts_with('4') || status.starts_with('5')) {
    const char* description = nullptr;
    (void)natsMsgHeader_Get(raw, "Description", &description);
    refusal = fmt::format("JetStream answered {} {}", status, description != nullptr ? description : "");
    return Taken::Refused;
  }
  return Taken::Other;
}

Result<std::vector<StreamMessage>, GenericError> JetStreamConsumer::fetch(int batch, std::chrono::milliseconds wait) {
  // 0 or less becomes 1 and 200000 becomes 100000, so the request below never asks for fewer than
  // one message.
  batch = std::clamp(batch, 1, kMaxBatch);
  std::vector<StreamMessage> messages;
  std::string refusal;
  // First what earlier requests brought after their caller stopped waiting.
  for (;;) {
    int queued = 0;
    if (natsSubscription_GetPending(subscription_, &queued, nullptr) != NATS_OK || queued <= 0) break;
    natsMsg* raw = nullptr;
    if (natsSubscription_NextMsg(&raw, subscription_, 0) != NATS_OK || raw == nullptr) break;
    (void)take(raw, messages, refusal);
    // A batch filled from the queue alone sends no request at all.
    if (static_cast<int>(messages.size()) >= batch) return messages;
  }
  // Then one request for the rest: the server waits up to `wait` for
  // messages unless some are in hand already.
  const int wanted = batch - static_cast<int>(messages.size());
  // With 120 of 500 messages in hand the request is
  // {"batch":380,"no_wait":true,"max_bytes":33554432}. With none in hand and a wait of 5000 ms it
  // carries "expires":5000000000 instead, in nanoseconds.
  const std::string request =
      messages.empty()
          ? fmt::format(R"({{"batch":{},"expires":{},"max_bytes":{}}})", wanted,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(), kMaxRequestBytes)
          : fmt::format(R"({{"batch":{},"no_wait":true,"max_bytes":{}}})", wanted, kMaxRequestBytes);
  if (natsStatus status = natsConnection_PublishRequest(connection_.get(), next_subject_.c_str(), inbox_.c_str(),
                                                        request.data(), static_cast<int>(request.size()));
      status != NATS_OK) {
    // These messages have already left the queue; returning the error instead would drop them, and
    // they would come again only after the acknowledgement wait.
    if (!messages.empty()) return messages;
    return GenericError(status_text(status, static_cast<jsErrCode>(0)));
  }
  // The server ends the request itself after `wait`; a little more here
  // lets its answer arrive, anything later is taken by the next call.
  const auto deadline = std::chrono::steady_clock::now() + wait + kAnswerMargin;
  // Draining may have left the text of an earlier request's refusal here.
  refusal.clear();
  while (static_cast<int>(messages.size()) < batch) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts fractions off, so less than a millisecond left also ends the loop.
    if (left.count() <= 0) break;
    natsMsg* raw = nullptr;
    const natsStatus status = natsSubscription_NextMsg(&raw, subscription_, left.count());
    // Running out of time is no failure: the caller gets what has arrived, possibly an empty
    // vector.
    if (status == NATS_TIMEOUT) break;
    if (status != NATS_OK || raw == nullptr) {
      if (!messages.empty()) break;
      return GenericError(status_text(status, static_cast<jsErrCode>(0)));
    }
    // Message and Other both go round again; neither extends the deadline, which was fixed before
    // the loop.
    const Taken taken = take(raw, messages, refusal);
    if (taken == Taken::End) break;
    if (taken == Taken::Refused) {
      if (!messages.empty()) break;
      return GenericError(refusal);
    }
  }
  return messages;
}

Result<ConsumerState, GenericError> JetStreamConsumer::state() {
  jsConsumerInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status =
      js_GetConsumerInfo(&raw, context_, target_.stream.c_str(), target_.consumer.c_str(), nullptr, &code);
  // Takes ownership before the status is looked at, so every return below releases the info.
  ConsumerInfo info(raw);
  if (status != NATS_OK || !info) return GenericError(status_text(status, code));
  return ConsumerState{info->NumPending, info->NumRedelivered, info->AckFloor.Stream};
}

// Publishes to the message's reply subject without waiting for an answer. The message is only
// borrowed: its handle stays with the caller. One without a reply subject has nowhere to be
// acknowledged and is passed over.
void JetStreamConsumer::acknowledge(natsMsg& msg) noexcept {
  const char* reply = natsMsg_GetReply(&msg);
  if (reply == nullptr) return;
  (void)natsConnection_PublishString(connection_.get(), reply, "+ACK");
}

void JetStreamConsumer::hand_back(natsMsg& msg, std::chrono::milliseconds delay) noexcept {
  const char* reply = natsMsg_GetReply(&msg);
  if (reply == nullptr) return;
  // Formatting allocates, and an exception leaving a noexcept function would end the process.
  try {
    // A delay of 2000 ms is sent as -NAK {"delay":2000000000}, in nanoseconds.
    const std::string nak =
        fmt::format(R"(-NAK {{"delay":{}}})", std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
    (void)natsConnection_PublishString(connection_.get(), reply, nak.c_str());
  } catch (...) {
    // Only allocation fails here; the message then comes back after the
    // consumer's acknowledgement wait instead.
  }
}

}  // namespace varrow::nats
