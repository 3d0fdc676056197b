#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varrow::json_text {

// Appends `s` as a JSON string: quotes, standard escapes, non-ASCII as UTF-8.
void append_string(std::string& out, std::string_view s);
// Compact text of a JSON value, keys in ascending byte order, UTF-8 kept.
void append_value(std::string& out, const nlohmann::json& value);
// The text `value.dump()` gives, appended without building it apart: the
// same as append_value but for floats, which are written in nlohmann's form.
// False, with part of the text appended, where dump() would throw: a string
// or key that is not valid UTF-8.
bool append_dump(std::string& out, const nlohmann::json& value);

}  // namespace varrow::json_text
