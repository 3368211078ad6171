/*
 * Builds ICC profiles in memory with Little CMS and writes JPEG test files with libjpeg. Each
 * profile builder fills an lcms profile handle, names it through Describe and hands it to Save,
 * which serialises it and closes the handle. The CMYK profile is the one built by hand: its grid
 * is sampled through InkToLab, which turns each ink combination into Lab through a temporary
 * sRGB-to-Lab transform passed as cargo. WriteCmykJpeg converts a 24-bit raster to ink samples
 * itself and drives libjpeg directly, while WriteTaggedJpeg goes through the project's own
 * encoder.
 */
#include "support/color_fixtures.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/test_support.h"

extern "C" {
#include <jpeglib.h>
}

namespace kelprix::test {

namespace {

// Two calls: the first, with no buffer, only reports the size, and the second fills the vector.
// The handle is closed here, so callers must not use it afterwards.
std::vector<uint8_t> Save(cmsHPROFILE h) {
  cmsUInt32Number size = 0;
  std::vector<uint8_t> out;
  if (!h || !cmsSaveProfileToMem(h, nullptr, &size)) throw std::runtime_error("profile not built");
  out.resize(size);
  cmsSaveProfileToMem(h, out.data(), &size);
  cmsCloseProfile(h);
  return out;
}

void Describe(cmsHPROFILE h, const char* text) {
  // The description is an ASCII en-US multi-localised string, freed right after it is written to
  // the tag.
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(mlu, "en", "US", text);
  cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
}

std::vector<uint8_t> RgbProfile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve, const char* name) {
  cmsCIExyY d65;
  // Every RGB profile built here gets the same white point, taken from a 6504 K colour
  // temperature.
  cmsWhitePointFromTemp(&d65, 6504);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE h = cmsCreateRGBProfile(&d65, &primaries, curves);
  // One curve serves all three channels, so it is freed once, after the profile has been created
  // from it.
  cmsFreeToneCurve(curve);
  Describe(h, name);
  return Save(h);
}

struct TInkCargo {
  cmsHTRANSFORM toLab;
};

// CMYK (16-bit ink amounts) to Lab: the plain formula's red, green and blue,
// darkened by a curve of exponent 1.6, read as sRGB.
int InkToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  // Worked example: no colour inks and k = 0.5 give (1 - 0) * 0.5 = 0.5 per channel, and 0.5^1.6 ≈
  // 0.33, so the sampled colour is darker than the plain formula's 0.5.
  const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
  const double rgb[3] = {std::pow((1 - c) * (1 - k), 1.6), std::pow((1 - m) * (1 - k), 1.6),
                         std::pow((1 - y) * (1 - k), 1.6)};
  cmsCIELab lab;
  cmsDoTransform(static_cast<TInkCargo*>(cargo)->toLab, rgb, &lab, 1);
  // Lab is stored in the 16-bit encoding the grid holds; returning TRUE lets sampling go on to the
  // next node.
  cmsFloat2LabEncoded(out, &lab);
  return TRUE;
}

}  // namespace

std::vector<uint8_t> AdobeRgbProfile() {
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  return RgbProfile(primaries, cmsBuildGamma(nullptr, 563.0 / 256.0), "Adobe RGB (1998), built for tests");
}

std::vector<uint8_t> DisplayP3Profile() {
  const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  const double srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return RgbProfile(primaries, cmsBuildParametricToneCurve(nullptr, 4, srgbCurve), "Display P3, built for tests");
}

std::vector<uint8_t> GrayProfile(double gamma) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  cmsHPROFILE h = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  Describe(h, "Gray, built for tests");
  return Save(h);
}

std::vector<uint8_t> CmykProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  // Transform from sRGB doubles to Lab doubles, used by InkToLab for every grid node; the two
  // source profiles are not needed once it exists.
  TInkCargo cargo{cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)};
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);

  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(h, 4.3);
  cmsSetDeviceClass(h, cmsSigOutputClass);
  cmsSetColorSpace(h, cmsSigCmykData);
  cmsSetPCS(h, cmsSigLabData);
  cmsSetHeaderRenderingIntent(h, INTENT_PERCEPTUAL);
  cmsPipeline* table = cmsPipelineAlloc(nullptr, 4, 3);
  // 17 points on each of 4 inputs is 17^4 = 83521 nodes of 3 16-bit outputs, about 501 kB.
  cmsStage* grid = cmsStageAllocCLut16bit(nullptr, 17, 4, 3, nullptr);
  // Sampling happens now, while cargo.toLab is alive; the transform is deleted only at the end of
  // this function.
  cmsStageSampleCLut16bit(grid, InkToLab, &cargo, 0);
  // The table type wants curves around the grid: identities.
  cmsPipelineInsertStage(table, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsPipelineInsertStage(table, cmsAT_END, grid);
  cmsPipelineInsertStage(table, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(h, cmsSigAToB0Tag, table);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  Describe(h, "CMYK, built for tests");
  // Released only after the tag has been written from it.
  cmsPipelineFree(table);
  cmsDeleteTransform(cargo.toLab);
  return Save(h);
}

std::vector<uint8_t> SrgbProfile() { return Save(cmsCreate_sRGBProfile()); }

std::vector<uint8_t> OrientationExif(int orientation) {
  // The orientation fills a single byte of the padded SHORT value, so only its low eight bits are
  // kept.
  return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<uint8_t>(orientation),
          0,   0,   0, 0,  0, 0, 0, 0};
}

void WriteTaggedJpeg(const std::filesystem::path& path, const TBitmap& raster, const TJpegMetadata& metadata) {
  // Quality 95 matches WriteCmykJpeg; the empty braces pass the encoder's third argument
  // default-constructed.
  WriteFile(path, EncodeJpeg(raster, 95, {}, &metadata));
}

void WriteCmykJpeg(const std::filesystem::path& path, const TBitmap& raster, bool ycck, bool adobe,
                   const std::vector<uint8_t>& icc) {
  const auto w = static_cast<size_t>(raster.Width());
  const auto h = static_cast<size_t>(raster.Height());
  std::vector<uint8_t> cmyk(w * h * 4);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* p = raster.ScanLine(static_cast<int32_t>(y));
    for (size_t x = 0; x < w; ++x, p += 3) {
      // The raster is read as 3 bytes per pixel in blue, green, red order.
      const int b = p[0], g = p[1], r = p[2];
      const int top = std::max({r, g, b});
      const int k = 255 - top;
      // Ink so that (255 - ink) * top / 255 gives back the channel.
      auto ink = [&](int v) { return top ? 255 - (v * 255 + top / 2) / top : 0; };
      uint8_t* q = &cmyk[(y * w + x) * 4];
      const int samples[4] = {ink(r), ink(g), ink(b), k};
      // With adobe set, all four samples, black included, are stored inverted.
      for (int i = 0; i < 4; ++i) q[i] = static_cast<uint8_t>(adobe ? 255 - samples[i] : samples[i]);
    }
  }

  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  // jpeg_set_defaults picks a JPEG colour space from in_color_space; this then forces CMYK or YCCK
  // explicitly.
  jpeg_set_colorspace(&c, ycck ? JCS_YCCK : JCS_CMYK);
  // Set after jpeg_set_colorspace, which sets the marker flag itself, so that the caller's choice
  // is what gets written.
  c.write_Adobe_marker = adobe ? TRUE : FALSE;
  // Called after jpeg_set_defaults, which would otherwise reset the quantisation tables to its own
  // quality.
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  // The profile has to be written between jpeg_start_compress and the first scanline.
  if (!icc.empty()) jpeg_write_icc_profile(&c, icc.data(), static_cast<unsigned>(icc.size()));
  while (c.next_scanline < c.image_height) {
    // Rows are passed one at a time straight out of the packed ink buffer, w * 4 bytes apart.
    JSAMPROW row = &cmyk[c.next_scanline * w * 4];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The output buffer is left to the caller once compression ends, so it is copied and then
  // released with free.
  std::vector<uint8_t> bytes(out, out + outSize);
  std::free(out);
  WriteFile(path, bytes);
}

}  // namespace kelprix::test
