/*
 * Reads, scales and writes image files through WIC and turns pixels into icons. Rgba is what the
 * steps pass on: read_scaled produces it, while write_png and icon_from_rgba take it and refuse
 * one whose byte count does not match its dimensions. load_icon chains read_scaled and
 * icon_from_rgba, and write_tray_image chains read_scaled and write_png, drawing a ring of its own
 * when there is no readable logo. Each function that uses WIC opens a ComScope before its COM
 * pointers, so that they are released before COM is.
 */
#include "platform/windows/image_win.h"

#include <wincodec.h>

#include <cmath>
#include <system_error>

#include "platform/desktop.h"
#include "platform/windows/webview2.h"

namespace zf::platform {

namespace fs = std::filesystem;

namespace win {

namespace {

template <class T>
using Com = wv2::Com<T>;

// Needs COM on the calling thread, so a ComScope must be alive. The pointer is null when creation
// fails, which callers test.
Com<IWICImagingFactory> _factory() {
  Com<IWICImagingFactory> f;
  CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                   reinterpret_cast<void**>(f.put()));
  return f;
}

// WIC's best filter (Windows 10); older systems take Fant, an area average that suits shrinking.
constexpr auto HIGH_QUALITY_CUBIC = static_cast<WICBitmapInterpolationMode>(4);

}  // namespace

ComScope::ComScope() {
  // On a thread already set up as single-threaded this fails with RPC_E_CHANGED_MODE. Nothing was
  // counted then, so owned_ stays false and the destructor leaves the thread's COM alone.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  owned_ = SUCCEEDED(hr);  // S_FALSE too: it was counted and must be undone
}

ComScope::~ComScope() {
  if (owned_) CoUninitialize();
}

std::optional<Rgba> read_scaled(const fs::path& file, int size) {
  if (file.empty() || size <= 0) return std::nullopt;
  // Declared before the COM pointers, so it is destroyed after them on each return path.
  ComScope com;
  auto f = _factory();
  if (!f) return std::nullopt;
  Com<IWICBitmapDecoder> dec;
  if (FAILED(f->CreateDecoderFromFilename(file.wstring().c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                          dec.put())))
    return std::nullopt;
  Com<IWICBitmapFrameDecode> frame;
  if (FAILED(dec->GetFrame(0, frame.put()))) return std::nullopt;
  Com<IWICFormatConverter> conv;
  // Converting before scaling gives the scaler four bytes per pixel whatever the file's own format
  // is.
  if (FAILED(f->CreateFormatConverter(conv.put())) ||
      FAILED(conv->Initialize(frame.get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0,
                              WICBitmapPaletteTypeCustom)))
    return std::nullopt;
  Com<IWICBitmapScaler> scaler;
  if (FAILED(f->CreateBitmapScaler(scaler.put()))) return std::nullopt;
  // Both sides get the same length, so an image that is not square is stretched.
  UINT n = static_cast<UINT>(size);
  if (FAILED(scaler->Initialize(conv.get(), n, n, HIGH_QUALITY_CUBIC)) &&
      FAILED(scaler->Initialize(conv.get(), n, n, WICBitmapInterpolationModeFant)))
    return std::nullopt;
  Rgba img{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4)};
  // WIC works on demand: much of the decoding and scaling happens here, so a damaged file may fail
  // only now. For size 64 a row is 256 bytes and the whole buffer 16,384.
  if (FAILED(scaler->CopyPixels(nullptr, n * 4, static_cast<UINT>(img.pixels.size()), img.pixels.data())))
    return std::nullopt;
  return img;
}

bool write_png(const Rgba& img, const fs::path& out) {
  if (img.width <= 0 || img.height <= 0 || img.pixels.size() != static_cast<size_t>(img.width) * img.height * 4)
    return false;
  // PNG's native layout on every WIC version is BGRA.
  std::vector<uint8_t> bgra = img.pixels;
  // Swaps red and blue in place: 178, 107, 255, 220 becomes 255, 107, 178, 220.
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  fs::path tmp = out;
  tmp += ".tmp";
  bool ok = false;
  {
    ComScope com;
    auto f = _factory();
    Com<IWICStream> stream;
    Com<IWICBitmapEncoder> enc;
    Com<IWICBitmapFrameEncode> frame;
    Com<IPropertyBag2> props;
    WICPixelFormatGUID fmt = GUID_WICPixelFormat32bppBGRA;
    UINT w = static_cast<UINT>(img.width), h = static_cast<UINT>(img.height);
    // The chain stops at the first failure, so no later step uses a pointer that was not filled.
    // SetPixelFormat may change fmt to the nearest format the encoder supports, hence the
    // comparison before the pixels go in. The frame must be committed before the encoder.
    ok = f && SUCCEEDED(f->CreateStream(stream.put())) &&
         SUCCEEDED(stream->InitializeFromFilename(tmp.wstring().c_str(), GENERIC_WRITE)) &&
         SUCCEEDED(f->CreateEncoder(GUID_ContainerFormatPng, nullptr, enc.put())) &&
         SUCCEEDED(enc->Initialize(stream.get(), WICBitmapEncoderNoCache)) &&
         SUCCEEDED(enc->CreateNewFrame(frame.put(), props.put())) && SUCCEEDED(frame->Initialize(props.get())) &&
         SUCCEEDED(frame->SetSize(w, h)) && SUCCEEDED(frame->SetPixelFormat(&fmt)) &&
         IsEqualGUID(fmt, GUID_WICPixelFormat32bppBGRA) &&
         SUCCEEDED(frame->WritePixels(h, w * 4, static_cast<UINT>(bgra.size()), bgra.data())) &&
         SUCCEEDED(frame->Commit()) && SUCCEEDED(enc->Commit());
  }  // the stream closes the file here, before the move
  std::error_code ec;
  if (!ok) {
    fs::remove(tmp, ec);
    return false;
  }
  // Replaces an existing target, so readers of it do not meet a half-written PNG.
  fs::rename(tmp, out, ec);
  return !ec;
}

HICON icon_from_rgba(const Rgba& img) {
  if (img.width <= 0 || img.height <= 0 || img.pixels.size() != static_cast<size_t>(img.width) * img.height * 4)
    return nullptr;
  BITMAPV5HEADER bh{};
  bh.bV5Size = sizeof(bh);
  bh.bV5Width = img.width;
  bh.bV5Height = -img.height;  // top-down rows
  bh.bV5Planes = 1;
  bh.bV5BitCount = 32;
  bh.bV5Compression = BI_BITFIELDS;
  bh.bV5RedMask = 0x00FF0000;
  bh.bV5GreenMask = 0x0000FF00;
  bh.bV5BlueMask = 0x000000FF;
  bh.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bh), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour || !bits) {
    if (colour) DeleteObject(colour);
    return nullptr;
  }
  auto* dst = static_cast<uint8_t*>(bits);
  // On a little-endian machine the masks above put blue in the first byte and red in the third.
  // Rows of 32-bit pixels have no padding, so one loop covers the whole image.
  for (size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    dst[i] = img.pixels[i + 2];
    dst[i + 1] = img.pixels[i + 1];
    dst[i + 2] = img.pixels[i];
    dst[i + 3] = img.pixels[i + 3];
  }
  // The mask is ignored for 32-bit colour with alpha, but an icon must have one.
  HBITMAP mask = CreateBitmap(img.width, img.height, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = colour;
  ii.hbmMask = mask;
  HICON icon = mask ? CreateIconIndirect(&ii) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not an icon was
  // made.
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  return icon;
}

HICON load_icon(const fs::path& file, int size) {
  std::error_code ec;
  if (file.empty() || size <= 0 || !fs::is_regular_file(file, ec)) return nullptr;
  std::wstring ext = file.extension().wstring();
  // Lower case makes ".ICO" match too. An ICO file the system loader refuses still goes on to
  // read_scaled.
  for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
  if (ext == L".ico")
    if (HANDLE h = LoadImageW(nullptr, file.wstring().c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE))
      return static_cast<HICON>(h);
  auto img = read_scaled(file, size);
  return img ? icon_from_rgba(*img) : nullptr;
}

}  // namespace win

bool write_tray_image(const fs::path& logo, const fs::path& out, bool* from_logo) {
  constexpr int SIZE = 64;
  auto img = win::read_scaled(logo, SIZE);
  // Set before the PNG is written, so it reports where the picture came from even if writing
  // fails.
  if (from_logo) *from_logo = img.has_value();
  if (!img) {
    // The ellipse's outline: a circle of radius 24 about (32, 32), stroked 4 pixels wide on the path, with each
    // pixel's alpha its covered share (16 samples) of 220.
    constexpr uint8_t R = 178, G = 107, B = 255, A = 220;
    constexpr int SUB = 4;
    img = win::Rgba{SIZE, SIZE, std::vector<uint8_t>(SIZE * SIZE * 4, 0)};
    for (int y = 0; y < SIZE; ++y)
      for (int x = 0; x < SIZE; ++x) {
        int hits = 0;
        for (int sy = 0; sy < SUB; ++sy)
          for (int sx = 0; sx < SUB; ++sx) {
            // Samples sit at 0.125, 0.375, 0.625 and 0.875 within the pixel, measured from the
            // centre. One counts when its distance is between 22 and 26.
            double px = x + (sx + 0.5) / SUB - 32, py = y + (sy + 0.5) / SUB - 32;
            if (std::abs(std::hypot(px, py) - 24) <= 2) ++hits;
          }
        // Pixels outside the ring keep their zeros and stay fully transparent.
        if (!hits) continue;
        uint8_t* p = &img->pixels[(static_cast<size_t>(y) * SIZE + x) * 4];
        p[0] = R;
        p[1] = G;
        p[2] = B;
        // Only alpha varies, as the pixels are not premultiplied. With 8 of 16 samples hit it is
        // 220 * 8 / 16 = 110; pixel (56, 32) has all 16 and gets 220.
        p[3] = static_cast<uint8_t>(std::lround(A * hits / double(SUB * SUB)));
      }
  }
  return win::write_png(*img, out);
}

}  // namespace zf::platform
