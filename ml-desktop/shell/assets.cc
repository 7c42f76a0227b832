// Lookup, decompression and content types of the embedded assets.
#include "ml-desktop/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

// Declared at global scope to match the generated table definitions. Each array is paired with its
// count.
extern const ml::desktop::shell::EmbeddedAsset ml_page_assets[];
extern const size_t ml_page_assets_count;
extern const ml::desktop::shell::EmbeddedAsset ml_icon_assets[];
extern const size_t ml_icon_assets_count;

namespace ml::desktop::shell {

// These spans are views over the static tables; they own nothing.
std::span<const EmbeddedAsset> page_assets() { return {ml_page_assets, ml_page_assets_count}; }
std::span<const EmbeddedAsset> icon_assets() { return {ml_icon_assets, ml_icon_assets_count}; }

// Query and fragment are cut first, so "/app.js?v=3#x" looks up "/app.js", and "", "/" or "?x"
// mean "/index.html". The search is linear and case-sensitive.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : table)
    if (path == asset.key) return &asset;
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  // One spare byte: an empty buffer would be refused, and it catches a stream
  // longer than the table says.
  std::string out(asset.plain_size + 1, '\0');
  // size goes in as the buffer capacity and comes out as the bytes written.
  size_t size = out.size();
  // A stream longer than plain_size either runs out of space or fills the spare byte. Both cases
  // fail here, as does a shorter one.
  if (BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.plain_size)
    return std::nullopt;
  // Drops the spare byte, leaving exactly plain_size bytes.
  out.resize(size);
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  // The last dot counts only if no '/' follows it, so "/v1.2/readme" has no extension. The
  // extension is lowercased, so ".PNG" matches ".png".
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& t : kTypes)
      if (ext == t.ext) return t.mime;
  }
  // Unknown extensions and paths without one get this type.
  return "application/octet-stream";
}

}  // namespace ml::desktop::shell
