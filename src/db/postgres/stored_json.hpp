#pragma once

// What a JSON column gives back for a value the store wrote, without asking
// the server for it: an insert returns every column but the metadata, whose
// text is the costliest to send back and to read again.

#include <nlohmann/json.hpp>

#include "db/postgres/binary.hpp"

namespace varrow::db::postgres {

// The value that reading a column of `type` (json or jsonb) gives after
// `value` was written to it as nlohmann writes it. Both types turn a number
// that is not finite into null (nlohmann writes it so). A json column keeps
// the text, so anything else comes back as it was. A jsonb column keeps
// numbers as exact decimals and writes them back without an exponent: a
// float that nlohmann writes with one (1e+18, 1.5e+17) and whose decimal has
// no fraction comes back as that integer when it fits one, and minus zero
// comes back as zero.
nlohmann::json as_stored(const nlohmann::json& value, TypeOid type);

}  // namespace varrow::db::postgres
