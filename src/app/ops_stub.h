// TEMPORARY stand-ins until the rotation and resampling work lands.
#pragma once
#include "platform/graphic.h"
namespace kelprix {
class TJPEGImage;
void RotateJpegRight(TJPEGImage& held);
void RotateJpegLeft(TJPEGImage& held);
void ResizeJpeg(TJPEGImage& held, const TRect& r);
}  // namespace kelprix
