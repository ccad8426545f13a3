// Images on Windows through the Windows Imaging Component: PNG in and out, scaling, and icons for windows and the
// notification area made from PNG or ICO files.
#pragma once
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zf::platform::win {

// Straight (not premultiplied) RGBA rows, top to bottom.
struct Rgba {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// COM for the calling thread for as long as it lives; a thread that already has it keeps its own.
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool owned_ = false;
};

// The image file (any format WIC reads) as RGBA scaled to size x size; nullopt when it cannot be read.
std::optional<Rgba> read_scaled(const std::filesystem::path& file, int size);

// Writes RGBA as PNG: to a ".tmp" beside the target first, then moved over it.
bool write_png(const Rgba& img, const std::filesystem::path& out);

// An icon of the given square size: an ICO file through the system's own loader, anything else through WIC.
// Null when neither can read it. The caller owns the handle (DestroyIcon).
HICON load_icon(const std::filesystem::path& file, int size);

// An icon from RGBA pixels; null on failure.
HICON icon_from_rgba(const Rgba& img);

}  // namespace zf::platform::win
