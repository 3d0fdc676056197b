// The publisher of bench/jetstream_ingest.sh: sends COUNT log requests of a
// realistic shape to SUBJECT, either as plain NATS messages (core) or into
// the JetStream stream STREAM (made when missing, capturing SUBJECT), every one
// acknowledged by the stream before it exits.
//
// Usage: bench_jetstream_publish PORT SUBJECT COUNT core|jetstream [STREAM]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nats/nats.h>

namespace {

// The payload depends on i alone, so runs are repeatable. For i = 61: level 1, second 01, fraction
// 000061, host web-13, pid 4061 and 61 ms.
std::string request(long i) {
  return fmt::format(
      R"({{"lvl":{},"log_t":"2024-03-01T10:15:{:02}.{:06}+01:00","app":"bench-app","meta":{{"host":"web-{}","pid":{},"tags":["a","b"]}},"msg":"request {} served in {} ms"}})",
      i % 4, i % 60, i % 1000000, i % 16, 4000 + i % 100, i, i % 997);
}

// Reads the calling thread's last NATS error, so call it right after the failed call; main returns
// its result as the exit code.
int fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, nats_GetLastError(nullptr));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT SUBJECT COUNT core|jetstream [STREAM]\n", argv[0]);
    return 2;
  }
  const std::string url = fmt::format("nats://127.0.0.1:{}", argv[1]);
  const std::string subject = argv[2];
  const long count = std::atol(argv[3]);
  const bool jetstream = std::string_view(argv[4]) == "jetstream";
  const std::string stream = argc > 5 ? argv[5] : "BENCH";

  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) return fail("connect");
  // Connecting is not timed, but in JetStream mode the stream lookup or creation is.
  const auto started = std::chrono::steady_clock::now();
  if (!jetstream) {
    for (long i = 0; i < count; ++i) {
      const std::string payload = request(i);
      if (natsConnection_Publish(connection, subject.c_str(), payload.data(), static_cast<int>(payload.size())) !=
          NATS_OK) {
        return fail("publish");
      }
    }
    // Publishing may only fill the client's buffer; the flush waits for the server's reply, so the
    // clock covers delivery to the server.
    if (natsConnection_Flush(connection) != NATS_OK) return fail("flush");
  } else {
    jsCtx* js = nullptr;
    jsOptions options;
    jsOptions_Init(&options);
    // Caps the unacknowledged messages: once 4000 are pending, publishing has to wait for
    // acknowledgements.
    options.PublishAsync.MaxPending = 4000;
    if (natsConnection_JetStream(&js, connection, &options) != NATS_OK) return fail("jetstream");
    jsStreamInfo* info = nullptr;
    // Any lookup error leads to an attempt to create the stream; one that exists is used with its
    // own configuration.
    if (js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) != NATS_OK) {
      jsStreamConfig config;
      jsStreamConfig_Init(&config);
      config.Name = stream.c_str();
      // The configuration holds bare pointers, so this array and both strings must outlive the
      // js_AddStream call.
      const char* subjects[] = {subject.c_str()};
      config.Subjects = subjects;
      config.SubjectsLen = 1;
      config.Storage = js_FileStorage;
      if (js_AddStream(&info, js, &config, nullptr, nullptr) != NATS_OK) return fail("add stream");
    }
    // Filled by either the lookup or the creation, so one release serves both paths.
    jsStreamInfo_Destroy(info);
    for (long i = 0; i < count; ++i) {
      const std::string payload = request(i);
      if (js_PublishAsync(js, subject.c_str(), payload.data(), static_cast<int>(payload.size()), nullptr) != NATS_OK) {
        return fail("publish");
      }
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    // In milliseconds: up to two minutes for the outstanding acknowledgements, after which the run
    // counts as failed.
    wait.MaxWait = 120000;
    if (js_PublishAsyncComplete(js, &wait) != NATS_OK) return fail("publish complete");
    // The context was made from the connection, so it is released first.
    jsCtx_Destroy(js);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("published %ld messages in %.2f s\n", count, took.count());
  natsConnection_Destroy(connection);
  return 0;
}
