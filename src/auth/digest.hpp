#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varrow::auth {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `text`.
Digest sha256(std::string_view text);

// 64 lowercase hex digits read into a digest; nothing for any other text.
std::optional<Digest> digest_from_hex(std::string_view hex);

// Equality whose time does not depend on where the two first differ, so a
// client timing its refusals learns nothing of a stored digest.
bool same_digest(const Digest& a, const Digest& b) noexcept;

}  // namespace varrow::auth
