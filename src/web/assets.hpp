#pragma once

#include <span>
#include <string_view>

namespace varrow::web {

// One file of the page, built into the binary.
struct Asset {
  std::string_view path;  // "/app.js"
  std::string_view content_type;
  std::string_view body;
};

// Every file under src/web/assets, generated at build time.
std::span<const Asset> assets();

}  // namespace varrow::web
