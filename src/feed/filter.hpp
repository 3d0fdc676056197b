#pragma once

#include <memory>
#include <string>

#include "db/port.hpp"
#include "model/log_record.hpp"
#include "model/result.hpp"
#include "query/query.hpp"

namespace re2 {
class RE2;
}

namespace varrow::feed {

// What one live feed client asked to see, from its connection's query
// string: the listing's filters (applications, text, metadata, time bounds on
// the effective time) and a minimum level. Immutable once made, so one filter
// serves every client that asked for the same and is matched from any thread.
//
// The text filter is matched here with a linear-time engine (a client's
// pattern can never stall the feed); it takes the common syntax of
// PostgreSQL's expressions (classes, anchors, alternation, repetition,
// \d \w \s) but not back references or look-around, which are refused.
class FeedFilter {
 public:
  // Fails with a description for a pattern the engine refuses, a metadata
  // entry that is not key:value, and `last_loaded_record`, which pages the
  // listing and means nothing on a feed. A query that sets no condition
  // gives a null handle: such a client gets every record, like one without a
  // query string.
  static Result<std::shared_ptr<const FeedFilter>, std::string> make(const query::FeedQuery& query);

  ~FeedFilter();
  FeedFilter(const FeedFilter&) = delete;
  FeedFilter& operator=(const FeedFilter&) = delete;

  bool matches(const LogRecord& record) const;

  // The same text for two filters that keep the same records: clients are
  // grouped by it, so a record is matched once per distinct filter.
  const std::string& key() const { return key_; }

  // The same conditions for the store, to replay what was stored.
  const db::LogFilter& store_filter() const { return store_filter_; }
  Level min_level() const { return min_level_; }

 private:
  FeedFilter() = default;

  db::LogFilter store_filter_;
  Level min_level_ = Level::Debug;
  std::unique_ptr<re2::RE2> regex_;
  std::string key_;
};

using FeedFilterHandle = std::shared_ptr<const FeedFilter>;

// The text of a metadata member as the store compares it: a string's own
// text, "true"/"false", a number's digits, a container's JSON text; nullopt
// for an absent or null member (which matches nothing).
std::optional<std::string> meta_member_text(const nlohmann::json& meta, const std::string& key);

}  // namespace varrow::feed
