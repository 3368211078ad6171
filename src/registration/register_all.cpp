/*
 * Registers every image format class once. It fills the global format list and builds a second
 * list for the reader family from a fixed table. RegisterAll adds entries in a set order, creates
 * the reader list, fills it through RegisterReaderFormats, then appends formats that sit outside
 * the fixed table. Last, it installs CreateByExtension as the embedded graphic factory.
 * register_all_formats guards this with a once flag, and ReaderFormatList calls it before handing
 * out the reader list, which only that pass sets.
 */
#include "registration/register_all.h"

#include <mutex>

#include "formats/formatlist.h"
#include "formats/pending.h"
#include "formats/registry.h"
#include "gif/gifcodec.h"
#include "icon/icon.h"
#include "jpeg/jpegimage.h"
#include "jpeg2000/jpeg2000picture.h"
#include "metafile/metafile.h"
#include "platform/bitmap.h"
#include "platform/embedded.h"
#include "png/pngcodec.h"
#include "readers/autodesk.h"
#include "readers/cut.h"
#include "readers/dcx.h"
#include "readers/eps.h"
#include "readers/heif.h"
#include "readers/jxl.h"
#include "readers/pcd.h"
#include "readers/pcx.h"
#include "readers/ppm.h"
#include "readers/psd.h"
#include "readers/psp.h"
#include "readers/rla.h"
#include "readers/sgi.h"
#include "readers/targa.h"
#include "readers/tiff.h"
#include "readers/webp.h"

namespace kelprix {

namespace {

// Created once inside RegisterAll and never deleted; it is null until register_all_formats has
// run.
TFileFormatList* gReaderFormats = nullptr;

std::unique_ptr<TGraphic> CreateByExtension(std::string_view extension) {
  const TGraphicClass* cls = GetFileFormats().FindByExtension(extension);
  // Returns null when no class matches the extension or when the matched class has no factory.
  return cls && cls->create ? cls->create() : nullptr;
}

// The reader family's registrations: extension, common description, individual
// description, format kinds, class.
void RegisterReaderFormats(TFileFormatList& list) {
  // One row per extension; several rows may name the same class, as bmp, rle and dib do.
  struct TRow {
    const char* extension;
    const char* common;
    const char* individual;
    uint8_t kinds;
    const TGraphicClass& cls;
  };
  // Each row gives the extension, a common description (empty on many rows), an individual
  // description, the kinds and the class; kinds combine flags, as fkRaster | fkMultiImage does for
  // the TIFF extensions.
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
      {"pcx", "ZSoft Paintbrush images", "", fkRaster, TPCXGraphic::StaticClass()},
      {"pcc", "", "", fkRaster, TPCXGraphic::StaticClass()},
      {"scr", "", "Word 5.x screen capture images", fkRaster, TPCXGraphic::StaticClass()},
      {"rpf", "Alias/Wavefront images", "", fkRaster, TRLAGraphic::StaticClass()},
      {"rla", "", "", fkRaster, TRLAGraphic::StaticClass()},
      {"sgi", "SGI images", "SGI true color images", fkRaster, TSGIGraphic::StaticClass()},
      {"rgba", "", "SGI true color images with alpha", fkRaster, TSGIGraphic::StaticClass()},
      {"rgb", "", "SGI true color images", fkRaster, TSGIGraphic::StaticClass()},
      {"bw", "", "SGI black/white images", fkRaster, TSGIGraphic::StaticClass()},
      {"psd", "Photoshop images", "", fkRaster | fkLayered, TPSDGraphic::StaticClass()},
      {"pdd", "", "", fkRaster | fkLayered, TPSDGraphic::StaticClass()},
      {"ppm", "Portable map images", "Portable pixel map images", fkRaster, TPPMGraphic::StaticClass()},
      {"pgm", "", "Portable gray map images", fkRaster, TPPMGraphic::StaticClass()},
      {"pbm", "", "Portable bitmap images", fkRaster, TPPMGraphic::StaticClass()},
      {"cel", "Autodesk images", "", fkRaster, TAutodeskGraphic::StaticClass()},
      {"pic", "Autodesk images", "", fkRaster, TAutodeskGraphic::StaticClass()},
      {"pcd", "Kodak Photo-CD images", "", fkRaster, TPCDGraphic::StaticClass()},
      {"cut", "Dr. Halo images", "", fkRaster, TCUTGraphic::StaticClass()},
      {"psp", "Paintshop Pro images", "", fkRaster | fkVector, TPSPGraphic::StaticClass()},
      {"png", "Portable network graphic images", "", fkRaster, pending::PNGGraphic()},
  };
  // Rows are registered in table order, each with false as the fifth argument.
  for (const TRow& r : rows) list.RegisterFormat(r.extension, r.common, r.individual, r.kinds, false, r.cls);
}

void RegisterAll() {
  // jpeg and jpg are added to the global list before the reader list is built from it.
  TFileFormatsList& formats = GetFileFormats();  // wmf, emf, ico, bmp
  formats.AddFormat("jpeg", "JPEG Image File", TJPEGImage::StaticClass());
  formats.AddFormat("jpg", "JPEG Image File", TJPEGImage::StaticClass());
  // The reader list is built from the global list at this point, after the JPEG entries and before
  // the JPEG 2000, GIF and PNG ones.
  gReaderFormats = new TFileFormatList(formats);
  RegisterReaderFormats(*gReaderFormats);
  formats.AddFormat("jp2", "JPEG 2000 Image", TJpeg2000Bitmap::StaticClass());
  formats.AddFormat("j2k", "JPEG 2000 Image", TJpeg2000Bitmap::StaticClass());
  formats.AddFormat("jpc", "JPEG 2000 Image", TJpeg2000Bitmap::StaticClass());
  formats.AddFormat("GIF", "GIF Image", TGIFImage::StaticClass());
  formats.AddFormat("PNG", "Portable Network Graphics", TPNGObject::StaticClass());
  // Beyond the fixed table: found by their extensions, offered after the
  // table's entries in the open dialog, absent from the table's own filter
  // and mask strings.
  formats.AddFurtherFormat("jph", "High-throughput JPEG 2000 Image", TJpeg2000Bitmap::StaticClass());
  formats.AddFurtherFormat("j2c", "JPEG 2000 Image", TJpeg2000Bitmap::StaticClass());
  formats.AddFurtherFormat("pam", "Portable arbitrary map images", TPPMGraphic::StaticClass());
  formats.AddFurtherFormat("pnm", "Portable any map images", TPPMGraphic::StaticClass());
  formats.AddFurtherFormat("dcx", "Multi-page ZSoft Paintbrush images (first page)", TDCXGraphic::StaticClass());
  // Decoded by their own libraries, opened when the first such file is read.
  formats.AddFurtherFormat("heic", "HEIF images (HEVC)", THEIFGraphic::StaticClass());
  formats.AddFurtherFormat("heif", "HEIF images", THEIFGraphic::StaticClass());
  formats.AddFurtherFormat("hif", "HEIF images", THEIFGraphic::StaticClass());
  formats.AddFurtherFormat("avif", "AVIF images", THEIFGraphic::StaticClass());
  formats.AddFurtherFormat("webp", "WebP images", TWebPGraphic::StaticClass());
  formats.AddFurtherFormat("jxl", "JPEG XL images", TJXLGraphic::StaticClass());
  // Installed last, after every AddFormat and AddFurtherFormat call above.
  SetEmbeddedGraphicFactory(&CreateByExtension);
}

}  // namespace

void register_all_formats() {
  // call_once runs RegisterAll a single time even when several threads call at once; the other
  // callers wait until it has finished.
  static std::once_flag once;
  std::call_once(once, RegisterAll);
}

TFileFormatList& ReaderFormatList() {
  // Registration runs first, so gReaderFormats is set before it is dereferenced.
  register_all_formats();
  return *gReaderFormats;
}

}  // namespace kelprix
