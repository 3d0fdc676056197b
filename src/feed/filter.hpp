#pragma once

#include <memory>
#include <string>

#include "filter/log_filter.hpp"
#include "model/log_record.hpp"
#include "model/result.hpp"

namespace re2 {
class RE2;
}

namespace varrow::feed {

// The matcher of live records for what one feed client asked to see: the
// service's one filter (applications, text, metadata, time bounds on the
// effective time, minimum level), decoded from the connection's query string.
// Immutable once made, so one matcher serves every client that asked for the
// same and is matched from any thread.
//
// The text filter is matched here with a linear-time engine (a client's
// pattern can never stall the feed); it takes the common syntax of
// PostgreSQL's expressions (classes, anchors, alternation, repetition,
// \d \w \s) but not back references or look-around, which are refused.
class FeedFilter {
 public:
  // Fails with a description for a pattern the engine refuses. A filter that
  // sets no condition gives a null handle: such a client gets every record,
  // like one without a query string.
  static Result<std::shared_ptr<const FeedFilter>, std::string> make(filter::LogFilter filter);

  ~FeedFilter();
  FeedFilter(const FeedFilter&) = delete;
  FeedFilter& operator=(const FeedFilter&) = delete;

  bool matches(const LogRecord& record) const;

  // The same text for two filters that keep the same records: clients are
  // grouped by it, so a record is matched once per distinct filter.
  const std::string& key() const { return key_; }

  // The filter itself, which the store takes to replay what was stored.
  const filter::LogFilter& filter() const { return filter_; }

 private:
  FeedFilter() = default;

  filter::LogFilter filter_;
  std::unique_ptr<re2::RE2> regex_;
  std::string key_;
};

using FeedFilterHandle = std::shared_ptr<const FeedFilter>;

// The text of a metadata member as the store compares it: a string's own
// text, "true"/"false", a number's digits, a container's JSON text; nullopt
// for an absent or null member (which matches nothing).
std::optional<std::string> meta_member_text(const nlohmann::json& meta, const std::string& key);

}  // namespace varrow::feed
