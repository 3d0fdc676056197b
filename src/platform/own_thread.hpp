#pragma once

// Blocking work of a C library (a NATS connect, a JetStream reader) kept off
// the runtime's threads: it runs on a thread of its own and the awaiting task
// resumes on its executor with the outcome.

#include <exception>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/channel.hpp"

namespace varrow {

// Why a thread gave no outcome of its work's own.
enum class ThreadFailure {
  NotStarted,  // the thread could not be started; the text is the system's
  Threw,       // the work threw (only allocation can); the text is the exception's
  NoOutcome,   // the thread ended without sending (its reply could not be made)
};

// Runs `work` on a detached thread that owns it, and gives its outcome; or
// `failed(why, text)`, of the same type, when there is none. If the caller is
// gone by the time the work ends, the send fails and the dropped outcome
// releases whatever it holds. Neither `work` nor `failed` runs on the caller's
// thread only: `failed` may run on the new one (for Threw), so it must only
// build a value.
template <class Work, class Failed>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_own_thread(Work work, Failed failed) {
  using Outcome = std::invoke_result_t<Work&>;
  auto channel = make_channel<Outcome>();
  Receiver<Outcome> outcome = std::move(channel.second);
  try {
    std::thread([work = std::move(work), failed, reply = std::move(channel.first)]() mutable noexcept {
      try {
        reply.send(work());
      } catch (const std::exception& e) {
        try {
          reply.send(failed(ThreadFailure::Threw, std::string_view(e.what())));
        } catch (...) {
          // The sending end, dropped with the thread, still wakes the caller.
        }
      } catch (...) {
      }
    }).detach();
  } catch (const std::exception& e) {
    co_return failed(ThreadFailure::NotStarted, std::string_view(e.what()));
  }
  auto result = co_await outcome.receive();
  if (!result) co_return failed(ThreadFailure::NoOutcome, std::string_view());
  co_return std::move(*result);
}

}  // namespace varrow
