// The red-blue exchange behind the 8-bit RGB <-> BGR converters and the
// interleaving of 8-bit planes, in each of their forms, so tests can hold
// every form to the plain loop on any machine.
#pragma once

#include <cstdint>

namespace kelprix::detail {

// `count` pixels of 3 (or 4) bytes from `src` to `dst` with the first and
// third bytes exchanged. The dispatching forms pick the fastest the processor has.
void SwapRedBlue3(const uint8_t* src, uint8_t* dst, uint32_t count);
void SwapRedBlue4(const uint8_t* src, uint8_t* dst, uint32_t count);
void SwapRedBlue3Plain(const uint8_t* src, uint8_t* dst, uint32_t count);
void SwapRedBlue4Plain(const uint8_t* src, uint8_t* dst, uint32_t count);
void SwapRedBlue3Words(const uint8_t* src, uint8_t* dst, uint32_t count);
void SwapRedBlue4Words(const uint8_t* src, uint8_t* dst, uint32_t count);

// `count` pixels from one plane per sample into interleaved pixels of 3 (or
// 4) bytes: dst[3i + k] = plane k's byte i. Dispatching and plain forms.
void InterleavePlanes3(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, uint8_t* dst, uint32_t count);
void InterleavePlanes4(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3, uint8_t* dst,
                       uint32_t count);
void InterleavePlanes3Plain(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, uint8_t* dst, uint32_t count);
void InterleavePlanes4Plain(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3, uint8_t* dst,
                            uint32_t count);

}  // namespace kelprix::detail
