#include "db/postgres/text_search.hpp"

#include <algorithm>
#include <cctype>

namespace varrow::db::postgres {
namespace {

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The end of the bracket expression that starts at `open`, one past its "]",
// or npos when it does not close.
std::size_t bracket_end(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
  while (i < p.size()) {
    const char c = p[i];
    if (c == ']') return i + 1;
    if (c == '\\') {
      i += 2;
    } else if (c == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
      const char kind = p[i + 1];
      const std::size_t close = p.find(std::string{kind, ']'}, i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 2;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// One past the ")" that closes the group opened at `open`, or npos.
std::size_t group_end(std::string_view p, std::size_t open) {
  int depth = 0;
  std::size_t i = open;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      i = bracket_end(p, i);
      if (i == std::string_view::npos) return i;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return i + 1;
      ++i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> required_literals(std::string_view p) {
  if (p.find('|') != std::string_view::npos || p.starts_with("***") || p.starts_with("(?")) return {};
  std::vector<std::string> runs;
  std::string run;
  auto close_run = [&] {
    if (!run.empty()) runs.push_back(std::move(run));
    run.clear();
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    switch (c) {
      case '\\':
        // "\" and a letter or digit is a class, a constraint, a back
        // reference or a code of varying length: stop reading here.
        if (i + 1 >= p.size() || is_alnum(p[i + 1])) {
          close_run();
          return runs;
        }
        run += p[i + 1];
        i += 2;
        continue;
      case '[':
        close_run();
        i = bracket_end(p, i);
        if (i == std::string_view::npos) return {};
        continue;
      case '(':
        close_run();
        i = group_end(p, i);
        if (i == std::string_view::npos) return {};
        continue;
      case '*':
      case '+':
      case '?':
      case '{':
        // The quantified atom may be absent or repeated: its character, the
        // run's last, is not a fixed part of the match.
        if (!run.empty()) run.pop_back();
        close_run();
        if (c == '{') {
          const std::size_t close = p.find('}', i);
          if (close == std::string_view::npos) return runs;
          i = close + 1;
        } else {
          ++i;
        }
        continue;
      case ')': return {};
      case '.':
      case '^':
      case '$':
        close_run();
        ++i;
        continue;
      default: run += c; ++i;
    }
  }
  close_run();
  return runs;
}

TrigramFrequencies::TrigramFrequencies(std::vector<std::string> trigrams, const std::vector<double>& shares) {
  const std::size_t n = std::min(trigrams.size(), shares.size());
  for (std::size_t i = 0; i < n; ++i) shares_.emplace(std::move(trigrams[i]), shares[i]);
}

std::optional<double> TrigramFrequencies::share(std::string_view trigram) const {
  const auto it = shares_.find(std::string(trigram));
  if (it == shares_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> rare_trigrams(const std::vector<std::string>& literals, const TrigramFrequencies& frequencies,
                                       std::size_t most, double rare_share) {
  if (!frequencies.known() || most == 0) return {};
  struct Candidate {
    std::string text;
    std::string lower;
    double share;
    std::size_t literal;
    std::size_t at;
  };
  std::vector<Candidate> candidates;
  for (std::size_t l = 0; l < literals.size(); ++l) {
    const std::string& literal = literals[l];
    for (std::size_t i = 0; i + 3 <= literal.size(); ++i) {
      std::string_view window(literal.data() + i, 3);
      if (!std::all_of(window.begin(), window.end(), is_alnum)) continue;
      std::string lower(window);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                    [&](const Candidate& other) { return other.lower == lower; });
      if (seen) continue;
      // An unlisted trigram sorts before every listed one.
      const double share = frequencies.share(lower).value_or(-1);
      if (share > rare_share) continue;
      candidates.push_back(Candidate{std::string(window), std::move(lower), share, l, i});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.share < b.share; });
  if (candidates.size() < 2) return {};
  // Overlapping trigrams mostly occur together, so each adds little: take
  // disjoint ones first, then overlapping ones if too few are rare.
  std::vector<const Candidate*> chosen;
  auto overlaps = [&](const Candidate& c) {
    return std::any_of(chosen.begin(), chosen.end(), [&](const Candidate* o) {
      return o->literal == c.literal && (o->at > c.at ? o->at - c.at : c.at - o->at) < 3;
    });
  };
  for (bool allow_overlap : {false, true}) {
    for (const Candidate& candidate : candidates) {
      if (chosen.size() == most) break;
      if (std::find(chosen.begin(), chosen.end(), &candidate) != chosen.end()) continue;
      if (!allow_overlap && overlaps(candidate)) continue;
      chosen.push_back(&candidate);
    }
  }
  std::vector<std::string> texts;
  texts.reserve(chosen.size());
  for (const Candidate* c : chosen) texts.push_back(c->text);
  return texts;
}

}  // namespace varrow::db::postgres
