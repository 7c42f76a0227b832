// The page's files, embedded in the executable Brotli-compressed and keyed by
// their path with a leading slash ("/index.html"). The tables are generated at
// build time by ml-desktop/tools/asset_compiler from ui/dist.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ml::desktop::shell {

struct EmbeddedAsset {
  const char* key;
  const unsigned char* data;  // Brotli stream
  size_t size;                // bytes of `data`
  size_t plain_size;          // bytes after decompression
};

// The page: every file of ui/dist.
std::span<const EmbeddedAsset> page_assets();
// The window icon ("/icon.png").
std::span<const EmbeddedAsset> icon_assets();

// The asset for a path (its query and fragment ignored; "/" means
// "/index.html"), or nothing.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The asset's bytes; nothing when the stream does not decompress to exactly
// `plain_size` bytes.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

// MIME type of a file by its extension, with a charset for text types;
// "application/octet-stream" for unknown ones.
std::string_view content_type_for(std::string_view path);

}  // namespace ml::desktop::shell
