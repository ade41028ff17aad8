/*
 * Decodes a PNG held in memory into pixels that the caller places, using the Windows Imaging
 * Component. DecodePNGInto checks the signature and the size, chains stream, decoder, first frame
 * and converter, and asks place for the destination only once the dimensions are known to be
 * acceptable. Pixels are decoded when CopyPixels pulls them through that chain, so damaged image
 * data may show up only there, after place has been called.
 */
#include <windows.h>
#include <wincodec.h>

#include <string>
#include <utility>

#include "pkg/sys/png.h"

namespace sys {

namespace {

// Owns one COM reference and releases it at the end of the scope. operator& gives the address of
// the empty pointer for a create call to fill; used on a full one, the old reference would be
// lost.
template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

zum::Error hrError(const char* op, HRESULT hr) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return zum::Error{std::string("png: ") + op + ": " + buf, {}};
}

}  // namespace

zum::Status DecodePNGInto(std::string_view data, int max_side, ChannelOrder order,
                          const std::function<zum::Result<RowLayout>(int, int)>& place) {
  if (data.size() < 8 || data.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return zum::Fail("png: not a PNG file");
  if (data.size() > 0xffffffffu) return zum::Fail("png: file too large");
  // Any apartment will do; a thread that has one already keeps it.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Declared before the COM pointers, so it is destroyed after they have released their objects. A
  // failed init, such as a thread already in another kind of apartment, must not be paired with
  // CoUninitialize.
  struct Uninit {
    bool on;
    ~Uninit() {
      if (on) CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};

  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory.p));
  if (FAILED(hr)) return std::unexpected(hrError("CoCreateInstance(WICImagingFactory)", hr));
  Com<IWICStream> stream;
  if (FAILED(hr = factory->CreateStream(&stream))) return std::unexpected(hrError("CreateStream", hr));
  auto* bytes = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  // The stream reads the caller's bytes in place, without a copy, so data has to stay alive until
  // the function returns.
  if (FAILED(hr = stream->InitializeFromMemory(bytes, static_cast<DWORD>(data.size()))))
    return std::unexpected(hrError("InitializeFromMemory", hr));
  // The PNG decoder only, whatever else the bytes might be.
  Com<IWICBitmapDecoder> decoder;
  if (FAILED(hr = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, &decoder))) return std::unexpected(hrError("CreateDecoder", hr));
  if (FAILED(hr = decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand))) return std::unexpected(hrError("decode", hr));
  Com<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(0, &frame))) return std::unexpected(hrError("GetFrame", hr));
  UINT w = 0, h = 0;
  if (FAILED(hr = frame->GetSize(&w, &h))) return std::unexpected(hrError("GetSize", hr));
  // A side of exactly max_side is allowed. The check comes before place, so an oversized image
  // never makes the caller allocate.
  if (w > static_cast<UINT>(max_side) || h > static_cast<UINT>(max_side)) return std::unexpected(kErrImageTooLarge);
  if (w == 0 || h == 0) return zum::Fail("png: empty image");
  Com<IWICFormatConverter> conv;
  if (FAILED(hr = factory->CreateFormatConverter(&conv))) return std::unexpected(hrError("CreateFormatConverter", hr));
  // Straight BGRA: every system's converter has it.
  if (FAILED(hr = conv->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return std::unexpected(hrError("convert", hr));
  auto layout = place(static_cast<int>(w), static_cast<int>(h));
  if (!layout) return std::unexpected(layout.error());
  const UINT rowBytes = w * 4;
  // Rows that lie back to back are copied in one call. Any other stride, with padding or negative
  // for a bottom-up image, goes row by row.
  if (layout->stride == ptrdiff_t(rowBytes)) {
    hr = conv->CopyPixels(nullptr, rowBytes, rowBytes * h, layout->first);
  } else {
    // hr still holds the success of the converter's Initialize, so the loop starts; the first
    // failing row ends it.
    for (UINT y = 0; y < h && SUCCEEDED(hr); ++y) {
      const WICRect row{0, static_cast<INT>(y), static_cast<INT>(w), 1};
      hr = conv->CopyPixels(&row, rowBytes, rowBytes, layout->first + ptrdiff_t(y) * layout->stride);
    }
  }
  if (FAILED(hr)) return std::unexpected(hrError("CopyPixels", hr));
  if (order == ChannelOrder::RGBA) {
    for (UINT y = 0; y < h; ++y) {
      uint8_t* p = layout->first + ptrdiff_t(y) * layout->stride;
      // Swaps blue and red in place: the bytes B, G, R, A become R, G, B, A.
      for (UINT x = 0; x < w; ++x, p += 4) std::swap(p[0], p[2]);
    }
  }
  return zum::Ok();
}

}  // namespace sys
