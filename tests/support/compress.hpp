#pragma once

#include <string>
#include <string_view>

namespace varrow::testing {

// `text` compressed as a gzip file, a zlib stream or bare deflate data.
enum class Packing { Gzip, Zlib, RawDeflate };
std::string compress(std::string_view text, Packing packing = Packing::Gzip);

}  // namespace varrow::testing
