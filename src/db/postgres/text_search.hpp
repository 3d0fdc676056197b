#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varrow::db::postgres {

// Texts that every string matching the PostgreSQL regular expression
// `pattern` (the "~" operator's advanced syntax) must contain. The analysis
// is conservative: it reads plain characters at the top level only, and gives
// up (an empty list) on anything whose meaning it does not follow exactly:
// alternation anywhere, embedded options or a director at the start (which
// can make the match case-insensitive or literal), an escape that stands for
// something else. A text it returns is always required; what it leaves out
// only makes the search use the index less well.
std::vector<std::string> required_literals(std::string_view pattern);

// How often the trigrams of the stored messages occur: the share of rows
// holding each common trigram, from the table's statistics. A trigram that is
// not listed is rarer than every listed one.
class TrigramFrequencies {
 public:
  TrigramFrequencies() = default;
  // `trigrams` and `shares` side by side.
  TrigramFrequencies(std::vector<std::string> trigrams, const std::vector<double>& shares);

  bool known() const { return !shares_.empty(); }
  // The share of rows holding `trigram` (lower case); nullopt for one that is
  // not listed, so rarer than all that are.
  std::optional<double> share(std::string_view trigram) const;

 private:
  std::unordered_map<std::string, double> shares_;
};

// Substrings of `literals` (three letters or digits each, in their own case)
// whose trigrams are rare (not listed, or in at most `rare_share` of the rows):
// at most `most`, rarest first and not overlapping where possible. None when
// fewer than two are rare, as one rare trigram alone may still be in many
// rows, or when nothing is known of the frequencies. A message matching the
// expression contains each of them, so "msg LIKE '%abc%'" for each is implied
// by the expression and lets the trigram index work from a few short posting
// lists instead of every trigram of the pattern.
std::vector<std::string> rare_trigrams(const std::vector<std::string>& literals, const TrigramFrequencies& frequencies,
                                       std::size_t most = 3, double rare_share = 0.001);

}  // namespace varrow::db::postgres
