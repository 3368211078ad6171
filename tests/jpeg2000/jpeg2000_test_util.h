// Helpers of the JPEG 2000 tests: composing a loaded raster over white by its
// alpha (as the pipeline draws it), and pictures encoded by OpenJPEG in the
// test itself, so each case states exactly which samples the file holds.
#pragma once

#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/bitmap.h"
#include "support/test_support.h"

namespace kelprix::test {

// The raster's pixels over white: by the fourth byte when the raster carries
// alpha (unless that byte is 0 everywhere and counts as padding), else as
// they are.
inline TRgbImage ComposedOverWhite(const TBitmap& raster) {
  TRgbImage out = ToRgb(raster);
  if (raster.PixelFormat() != TPixelFormat::pf32bit || raster.AlphaMode() == TAlphaMode::amNone) return out;
  bool anyAlpha = false;
  for (int32_t y = 0; y < raster.Height() && !anyAlpha; ++y)
    for (int32_t x = 0; x < raster.Width(); ++x)
      if (raster.ScanLine(y)[x * 4 + 3] != 0) anyAlpha = true;
  if (!anyAlpha && raster.ZeroAlpha() == TZeroAlpha::zaOpaque) return out;
  const bool premultiplied = raster.AlphaMode() == TAlphaMode::amPremultiplied;
  for (int32_t y = 0; y < raster.Height(); ++y)
    for (int32_t x = 0; x < raster.Width(); ++x) {
      const uint8_t* p = raster.ScanLine(y) + x * 4;
      const unsigned a = p[3];
      uint8_t* o = &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3];
      for (int k = 0; k < 3; ++k) {
        const unsigned c = p[2 - k];
        o[k] = static_cast<uint8_t>(premultiplied ? std::min(255u, c + (255 * (255 - a) + 127) / 255)
                                                  : (c * a + 255 * (255 - a) + 127) / 255);
      }
    }
  return out;
}

// One component of a picture to encode.
struct TJ2kComponent {
  uint32_t dx = 1, dy = 1;
  uint32_t precision = 8;
  bool isSigned = false;
  uint16_t alpha = 0;            // 1 marks opacity (the JP2 writer adds a channel definition box)
  std::vector<int32_t> samples;  // ceil(width / dx) x ceil(height / dy), row by row
};

struct TJ2kPicture {
  uint32_t width = 0, height = 0;
  int colorSpace = 1;  // OPJ_COLOR_SPACE: 1 sRGB, 2 gray, 3 sYCC
  std::vector<TJ2kComponent> components;
  bool jp2 = true;                         // JP2 file, else raw code stream
  uint32_t tileWidth = 0, tileHeight = 0;  // 0: one tile
  bool multiComponentTransform = false;
  uint32_t precinct = 0;   // precinct side (a power of 2) at every resolution; 0: the default (none)
  uint32_t codeBlock = 0;  // code block side (a power of 2, 4 at least); 0: the default (64)
};

// Encodes losslessly (reversible wavelet, no rate limit).
inline std::vector<uint8_t> EncodeJ2k(const TJ2kPicture& picture) {
  struct TSink {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
  } sink;
  std::vector<opj_image_cmptparm_t> params(picture.components.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const TJ2kComponent& c = picture.components[i];
    std::memset(&params[i], 0, sizeof params[i]);
    params[i].dx = c.dx;
    params[i].dy = c.dy;
    params[i].w = (picture.width + c.dx - 1) / c.dx;
    params[i].h = (picture.height + c.dy - 1) / c.dy;
    params[i].prec = c.precision;
    params[i].sgnd = c.isSigned;
  }
  opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(params.size()), params.data(),
                                        static_cast<OPJ_COLOR_SPACE>(picture.colorSpace));
  if (!image) throw std::runtime_error("opj_image_create failed");
  image->x1 = picture.width;
  image->y1 = picture.height;
  for (size_t i = 0; i < params.size(); ++i) {
    const TJ2kComponent& c = picture.components[i];
    if (c.samples.size() != size_t{params[i].w} * params[i].h) throw std::runtime_error("sample count");
    std::memcpy(image->comps[i].data, c.samples.data(), c.samples.size() * 4);
    image->comps[i].alpha = c.alpha;
  }
  opj_codec_t* codec = opj_create_compress(picture.jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.tcp_numlayers = 1;
  cp.tcp_rates[0] = 0;
  cp.cp_disto_alloc = 1;
  cp.tcp_mct = picture.multiComponentTransform ? 1 : 0;
  if (picture.tileWidth) {
    cp.tile_size_on = OPJ_TRUE;
    cp.cp_tdx = static_cast<int>(picture.tileWidth);
    cp.cp_tdy = static_cast<int>(picture.tileHeight);
  }
  // As many resolution levels (up to 6) as the smallest tile of a component allows.
  const uint32_t tw = picture.tileWidth ? std::min(picture.tileWidth, picture.width) : picture.width;
  const uint32_t th = picture.tileHeight ? std::min(picture.tileHeight, picture.height) : picture.height;
  uint32_t side = std::min(tw, th);
  for (const TJ2kComponent& c : picture.components) side = std::min({side, tw / c.dx, th / c.dy});
  int levels = 1;
  while (levels < 6 && (side >> levels) > 0) ++levels;
  cp.numresolution = levels;
  if (picture.precinct) {
    cp.csty |= 0x01;
    cp.res_spec = levels;
    for (int i = 0; i < levels; ++i) cp.prcw_init[i] = cp.prch_init[i] = static_cast<int>(picture.precinct);
  }
  if (picture.codeBlock) cp.cblockw_init = cp.cblockh_init = static_cast<int>(picture.codeBlock);
  opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
  opj_stream_set_user_data(stream, &sink, nullptr);
  opj_stream_set_write_function(stream, [](void* buffer, OPJ_SIZE_T count, void* user) -> OPJ_SIZE_T {
    auto* s = static_cast<TSink*>(user);
    if (s->pos + count > s->bytes.size()) s->bytes.resize(s->pos + count);
    std::memcpy(s->bytes.data() + s->pos, buffer, count);
    s->pos += count;
    return count;
  });
  opj_stream_set_skip_function(stream, [](OPJ_OFF_T count, void* user) -> OPJ_OFF_T {
    auto* s = static_cast<TSink*>(user);
    s->pos = static_cast<size_t>(static_cast<OPJ_OFF_T>(s->pos) + count);
    if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
    return count;
  });
  opj_stream_set_seek_function(stream, [](OPJ_OFF_T offset, void* user) -> OPJ_BOOL {
    auto* s = static_cast<TSink*>(user);
    s->pos = static_cast<size_t>(offset);
    if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
    return OPJ_TRUE;
  });
  const bool ok = opj_setup_encoder(codec, &cp, image) && opj_start_compress(codec, image, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) throw std::runtime_error("OpenJPEG could not encode the test picture");
  return sink.bytes;
}

}  // namespace kelprix::test
