#include "registration/register_all.h"

#include <mutex>

#include "formats/formatlist.h"
#include "formats/pending.h"
#include "formats/registry.h"
#include "platform/bitmap.h"
#include "platform/embedded.h"
#include "platform/icon.h"
#include "platform/jpegimage.h"
#include "platform/metafile.h"
#include "png/pngcodec.h"
#include "readers/eps.h"
#include "readers/targa.h"
#include "readers/tiff.h"

namespace kelprix {

namespace {

TFileFormatList* gReaderFormats = nullptr;

std::unique_ptr<TGraphic> CreateByExtension(std::string_view extension) {
  const TGraphicClass* cls = GetFileFormats().FindByExtension(extension);
  return cls && cls->create ? cls->create() : nullptr;
}

// The reader family's registrations: extension, common description, individual
// description, format kinds, class.
void RegisterReaderFormats(TFileFormatList& list) {
  struct TRow {
    const char* extension;
    const char* common;
    const char* individual;
    uint8_t kinds;
    const TGraphicClass& cls;
  };
  const TRow rows[] = {
      {"bmp", "Windows bitmaps", "", fkRaster, TBitmap::StaticClass()},
      {"ico", "Windows icons", "", fkRaster, TIcon::StaticClass()},
      {"wmf", "Windows metafiles", "", fkVector, TMetafile::StaticClass()},
      {"emf", "Windows metafiles", "Windows enhanced meta files", fkVector, TMetafile::StaticClass()},
      {"jfif", "JPG images", "JFIF images", fkRaster, TJPEGImage::StaticClass()},
      {"jpg", "", "JPG images", fkRaster, TJPEGImage::StaticClass()},
      {"jpe", "", "JPE images", fkRaster, TJPEGImage::StaticClass()},
      {"jpeg", "", "JPEG images", fkRaster, TJPEGImage::StaticClass()},
      {"rle", "Windows bitmaps", "Run length encoded Windows bitmaps", fkRaster, TBitmap::StaticClass()},
      {"dib", "", "Device independant Windows bitmaps", fkRaster, TBitmap::StaticClass()},
      {"win", "Truevision images", "", fkRaster, TTargaGraphic::StaticClass()},
      {"vst", "", "", fkRaster, TTargaGraphic::StaticClass()},
      {"vda", "", "", fkRaster, TTargaGraphic::StaticClass()},
      {"tga", "", "", fkRaster, TTargaGraphic::StaticClass()},
      {"icb", "", "", fkRaster, TTargaGraphic::StaticClass()},
      {"tiff", "Tagged image file format images", "Macintosh TIFF images", fkRaster | fkMultiImage,
       TTIFFGraphic::StaticClass()},
      {"tif", "", "PC TIF images", fkRaster | fkMultiImage, TTIFFGraphic::StaticClass()},
      {"fax", "", "GFI fax images", fkRaster | fkMultiImage, TTIFFGraphic::StaticClass()},
      {"eps", "Encapsulated Postscript images", "", fkRaster, TEPSGraphic::StaticClass()},
      {"pcx", "ZSoft Paintbrush images", "", fkRaster, pending::PCXGraphic()},
      {"pcc", "", "", fkRaster, pending::PCXGraphic()},
      {"scr", "", "Word 5.x screen capture images", fkRaster, pending::PCXGraphic()},
      {"rpf", "Alias/Wavefront images", "", fkRaster, pending::RLAGraphic()},
      {"rla", "", "", fkRaster, pending::RLAGraphic()},
      {"sgi", "SGI images", "SGI true color images", fkRaster, pending::SGIGraphic()},
      {"rgba", "", "SGI true color images with alpha", fkRaster, pending::SGIGraphic()},
      {"rgb", "", "SGI true color images", fkRaster, pending::SGIGraphic()},
      {"bw", "", "SGI black/white images", fkRaster, pending::SGIGraphic()},
      {"psd", "Photoshop images", "", fkRaster | fkLayered, pending::PSDGraphic()},
      {"pdd", "", "", fkRaster | fkLayered, pending::PSDGraphic()},
      {"ppm", "Portable map images", "Portable pixel map images", fkRaster, pending::PPMGraphic()},
      {"pgm", "", "Portable gray map images", fkRaster, pending::PPMGraphic()},
      {"pbm", "", "Portable bitmap images", fkRaster, pending::PPMGraphic()},
      {"cel", "Autodesk images", "", fkRaster, pending::AutodeskGraphic()},
      {"pic", "Autodesk images", "", fkRaster, pending::AutodeskGraphic()},
      {"pcd", "Kodak Photo-CD images", "", fkRaster, pending::PCDGraphic()},
      {"cut", "Dr. Halo images", "", fkRaster, pending::CUTGraphic()},
      {"psp", "Paintshop Pro images", "", fkRaster | fkVector, pending::PSPGraphic()},
      {"png", "Portable network graphic images", "", fkRaster, pending::PNGGraphic()},
  };
  for (const TRow& r : rows) list.RegisterFormat(r.extension, r.common, r.individual, r.kinds, false, r.cls);
}

void RegisterAll() {
  TFileFormatsList& formats = GetFileFormats();  // wmf, emf, ico, bmp
  formats.AddFormat("jpeg", "JPEG Image File", TJPEGImage::StaticClass());
  formats.AddFormat("jpg", "JPEG Image File", TJPEGImage::StaticClass());
  gReaderFormats = new TFileFormatList(formats);
  RegisterReaderFormats(*gReaderFormats);
  formats.AddFormat("jp2", "JPEG 2000 Image", pending::Jpeg2000Bitmap());
  formats.AddFormat("j2k", "JPEG 2000 Image", pending::Jpeg2000Bitmap());
  formats.AddFormat("jpc", "JPEG 2000 Image", pending::Jpeg2000Bitmap());
  formats.AddFormat("GIF", "GIF Image", pending::GIFImage());
  formats.AddFormat("PNG", "Portable Network Graphics", TPNGObject::StaticClass());
  SetEmbeddedGraphicFactory(&CreateByExtension);
}

}  // namespace

void register_all_formats() {
  static std::once_flag once;
  std::call_once(once, RegisterAll);
}

TFileFormatList& ReaderFormatList() {
  register_all_formats();
  return *gReaderFormats;
}

}  // namespace kelprix
