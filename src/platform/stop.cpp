/*
 * Keeps callbacks by id and runs them as the stage moves forward from running to intake stop to
 * exit. A callback is either stored until its stage is entered or, when that stage has begun,
 * called at once. Registrations and holds point back at their source, so the source must outlive
 * them.
 */
#include "platform/stop.hpp"

#include <utility>
#include <vector>

namespace varrow {

StopSource::Registration::Registration(Registration&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)), id_(other.id_) {}

StopSource::Registration& StopSource::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (source_ != nullptr) source_->remove(id_);
    source_ = std::exchange(other.source_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

StopSource::Registration::~Registration() {
  if (source_ != nullptr) source_->remove(id_);
}

StopSource::Registration StopSource::add(Stage stage, std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the lock that enter takes to raise the stage, so a callback is either stored
    // before the sweep or called here, never lost between the two.
    if (stage_ < stage) {
      const std::uint64_t id = next_id_++;
      callbacks_.emplace(id, std::make_pair(stage, std::move(callback)));
      return Registration(this, id);
    }
  }
  callback();
  return Registration();
}

StopSource::Registration StopSource::on_intake_stop(std::function<void()> callback) {
  return add(Stage::IntakeStopped, std::move(callback));
}

StopSource::Registration StopSource::on_exit(std::function<void()> callback) {
  return add(Stage::Exiting, std::move(callback));
}

void StopSource::enter(Stage stage) {
  // Callbacks are moved here and called after the lock is released: one that registers another or
  // drops a registration would otherwise deadlock on the mutex.
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    if (stage_ >= stage) return;
    stage_ = stage;
    for (auto it = callbacks_.begin(); it != callbacks_.end();) {
      // Earlier stages count too: going straight from Running to Exiting also runs the intake
      // callbacks, in order of registration.
      if (it->second.first <= stage) {
        due.push_back(std::move(it->second.second));
        it = callbacks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& callback : due) callback();
}

void StopSource::stop_intake() { enter(Stage::IntakeStopped); }
void StopSource::exit() { enter(Stage::Exiting); }

bool StopSource::intake_stopped() const {
  std::lock_guard lock(mutex_);
  return stage_ != Stage::Running;
}

void StopSource::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

StopSource::Hold::Hold(StopSource& source) : source_(&source) { source.holds_.fetch_add(1, std::memory_order_acq_rel); }

StopSource::Hold& StopSource::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    reset();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

void StopSource::Hold::reset() {
  // The pointer is cleared as the count falls, so a second reset or the destructor does not lower
  // it twice.
  if (source_ != nullptr) std::exchange(source_, nullptr)->holds_.fetch_sub(1, std::memory_order_acq_rel);
}

StopSource& process_stop() {
  static StopSource source;
  return source;
}

}  // namespace varrow
