#include "nats/jetstream.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varrow::nats {
namespace {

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
         status == NATS_CONNECTION_CLOSED || status == NATS_CONNECTION_DISCONNECTED ||
         status == NATS_NOT_YET_CONNECTED;
}

JetStreamFailure failure(natsStatus status, jsErrCode code, std::string_view what) {
  JetStreamFailure::Kind kind = unavailable(status) ? JetStreamFailure::Kind::Unavailable : JetStreamFailure::Kind::Other;
  return JetStreamFailure{kind, fmt::format("{}: {}", what, status_text(status, code))};
}

bool not_found(natsStatus status, jsErrCode code, jsErrCode which) {
  return status == NATS_NOT_FOUND || code == which;
}

struct StreamInfoDeleter {
  void operator()(jsStreamInfo* info) const noexcept { jsStreamInfo_Destroy(info); }
};
struct ConsumerInfoDeleter {
  void operator()(jsConsumerInfo* info) const noexcept { jsConsumerInfo_Destroy(info); }
};
using StreamInfo = std::unique_ptr<jsStreamInfo, StreamInfoDeleter>;
using ConsumerInfo = std::unique_ptr<jsConsumerInfo, ConsumerInfoDeleter>;

Result<StreamInfo, JetStreamFailure> find_stream(jsCtx* context, const JetStreamTarget& target) {
  jsStreamInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&raw, context, target.stream.c_str(), nullptr, &code);
  if (status == NATS_OK) return StreamInfo(raw);
  if (!not_found(status, code, JSStreamNotFoundErr)) {
    return failure(status, code, fmt::format("NATS: JetStream stream {} cannot be read", target.stream));
  }
  if (!target.create) {
    return JetStreamFailure{JetStreamFailure::Kind::Missing,
                            fmt::format("NATS: JetStream stream {} does not exist (nats.jetstream.create is false)",
                                        target.stream)};
  }
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = target.stream.c_str();
  const char* subjects[] = {target.subject.c_str()};
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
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
  if (status == NATS_OK) return {};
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
  config.Durable = target.consumer.c_str();
  config.AckPolicy = js_AckExplicit;
  config.DeliverPolicy = js_DeliverAll;
  config.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(target.ack_wait).count();
  config.MaxAckPending = target.max_ack_pending;
  code = static_cast<jsErrCode>(0);
  raw = nullptr;
  status = js_AddConsumer(&raw, context, target.stream.c_str(), &config, nullptr, &code);
  info.reset(raw);
  if (status != NATS_OK) {
    return failure(status, code, fmt::format("NATS: JetStream consumer {} cannot be made", target.consumer));
  }
  return {};
}

}  // namespace

JetStreamConsumer::JetStreamConsumer(Connection connection, jsCtx* context, natsSubscription* subscription,
                                     JetStreamTarget target, std::string log_key)
    : connection_(std::move(connection)),
      context_(context),
      subscription_(subscription),
      target_(std::move(target)),
      log_key_(std::move(log_key)) {}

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
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = target.stream.c_str();
  options.Consumer = target.consumer.c_str();
  natsSubscription* subscription = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_PullSubscribe(&subscription, context, target.subject.c_str(), target.consumer.c_str(), nullptr,
                                       &options, &code);
  if (status != NATS_OK) {
    release_context();
    return failure(status, code, fmt::format("NATS: cannot read JetStream consumer {}", target.consumer));
  }
  std::string log_key = fmt::format("{}@{}", target.stream, (*stream)->Created);
  return std::unique_ptr<JetStreamConsumer>(
      new JetStreamConsumer(std::move(connection), context, subscription, target, std::move(log_key)));
}

Result<std::vector<StreamMessage>, GenericError> JetStreamConsumer::fetch(int batch, std::chrono::milliseconds wait) {
  natsMsgList list{nullptr, 0};
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = natsSubscription_Fetch(&list, subscription_, batch, wait.count(), &code);
  std::vector<StreamMessage> messages;
  if (status != NATS_OK && status != NATS_TIMEOUT) {
    natsMsgList_Destroy(&list);
    return GenericError(status_text(status, code));
  }
  messages.reserve(static_cast<std::size_t>(list.Count));
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* raw = list.Msgs[i];
    if (raw == nullptr) continue;
    list.Msgs[i] = nullptr;  // ours from here on
    StreamMessage message;
    message.handle = SharedMessage(raw, MessageDeleter{});
    const char* subject = natsMsg_GetSubject(raw);
    message.subject = subject != nullptr ? subject : "";
    const char* data = natsMsg_GetData(raw);
    if (data != nullptr) message.payload.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(raw)));
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, raw) == NATS_OK && meta != nullptr) {
      message.stream_sequence = meta->Sequence.Stream;
      message.deliveries = meta->NumDelivered;
      jsMsgMetaData_Destroy(meta);
    }
    messages.push_back(std::move(message));
  }
  natsMsgList_Destroy(&list);
  return messages;
}

Result<ConsumerState, GenericError> JetStreamConsumer::state() {
  jsConsumerInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status =
      js_GetConsumerInfo(&raw, context_, target_.stream.c_str(), target_.consumer.c_str(), nullptr, &code);
  ConsumerInfo info(raw);
  if (status != NATS_OK || !info) return GenericError(status_text(status, code));
  return ConsumerState{info->NumPending, info->NumRedelivered, info->AckFloor.Stream};
}

void acknowledge(natsMsg& msg) noexcept { (void)natsMsg_Ack(&msg, nullptr); }

void hand_back(natsMsg& msg, std::chrono::milliseconds delay) noexcept {
  (void)natsMsg_NakWithDelay(&msg, delay.count(), nullptr);
}

}  // namespace varrow::nats
