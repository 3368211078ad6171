// Cairo, opened on first use. The library and the ones it brings along (X11,
// fontconfig, FreeType, pixman ...) cost every process several milliseconds at
// start, and only metafiles draw with it. The metafile sources include this
// header instead of <cairo.h>: each cairo_* function they call is an entry of
// one table, filled from the library the first time any of them is needed.
#pragma once

#include <cairo.h>

// Every Cairo function the metafile players call.
#define KX_CAIRO_FUNCTIONS(X)         \
  X(cairo_append_path)                \
  X(cairo_arc)                        \
  X(cairo_arc_negative)               \
  X(cairo_clip)                       \
  X(cairo_close_path)                 \
  X(cairo_copy_path)                  \
  X(cairo_create)                     \
  X(cairo_curve_to)                   \
  X(cairo_destroy)                    \
  X(cairo_fill)                       \
  X(cairo_fill_preserve)              \
  X(cairo_font_extents)               \
  X(cairo_get_scaled_font)            \
  X(cairo_get_source)                 \
  X(cairo_glyph_extents)              \
  X(cairo_glyph_free)                 \
  X(cairo_glyph_path)                 \
  X(cairo_has_current_point)          \
  X(cairo_identity_matrix)            \
  X(cairo_image_surface_create)       \
  X(cairo_image_surface_get_data)     \
  X(cairo_image_surface_get_stride)   \
  X(cairo_line_to)                    \
  X(cairo_matrix_init)                \
  X(cairo_matrix_init_identity)       \
  X(cairo_matrix_init_rotate)         \
  X(cairo_matrix_init_scale)          \
  X(cairo_matrix_init_translate)      \
  X(cairo_matrix_multiply)            \
  X(cairo_matrix_transform_point)     \
  X(cairo_move_to)                    \
  X(cairo_new_path)                   \
  X(cairo_new_sub_path)               \
  X(cairo_path_destroy)               \
  X(cairo_pattern_create_for_surface) \
  X(cairo_pattern_destroy)            \
  X(cairo_pattern_set_extend)         \
  X(cairo_pattern_set_filter)         \
  X(cairo_rectangle)                  \
  X(cairo_reset_clip)                 \
  X(cairo_restore)                    \
  X(cairo_save)                       \
  X(cairo_scale)                      \
  X(cairo_scaled_font_text_to_glyphs) \
  X(cairo_select_font_face)           \
  X(cairo_set_antialias)              \
  X(cairo_set_dash)                   \
  X(cairo_set_fill_rule)              \
  X(cairo_set_font_matrix)            \
  X(cairo_set_font_size)              \
  X(cairo_set_line_cap)               \
  X(cairo_set_line_join)              \
  X(cairo_set_line_width)             \
  X(cairo_set_matrix)                 \
  X(cairo_set_miter_limit)            \
  X(cairo_set_operator)               \
  X(cairo_set_source)                 \
  X(cairo_set_source_rgb)             \
  X(cairo_set_source_surface)         \
  X(cairo_show_glyphs)                \
  X(cairo_status)                     \
  X(cairo_stroke_preserve)            \
  X(cairo_surface_destroy)            \
  X(cairo_surface_flush)              \
  X(cairo_surface_mark_dirty)         \
  X(cairo_surface_set_device_offset)  \
  X(cairo_surface_status)             \
  X(cairo_text_cluster_free)          \
  X(cairo_text_extents)               \
  X(cairo_translate)

namespace kelprix {

// Each field has the name of a cairo.h function and is typed as a pointer to it, so every call
// through the table is checked against the library's own signature. Adding a name to
// KX_CAIRO_FUNCTIONS adds the field and its lookup in cairo_api.cpp. The redirect macros below are
// a separate list written by hand.
struct TCairoApi {
// decltype(&::name) needs the real declaration from cairo.h, which is why the redirect macros are
// defined only after this struct.
#define KX_CAIRO_ENTRY(name) decltype(&::name) name;
  KX_CAIRO_FUNCTIONS(KX_CAIRO_ENTRY)
#undef KX_CAIRO_ENTRY
};

// The table, loaded once per process (thread-safe). Raises EInvalidGraphic
// with kCairoMissing when the library or one of its functions is not there;
// the next call tries again.
const TCairoApi& CairoApi();

}  // namespace kelprix

// The calls below this point go through the table (not in the file that fills it).
#if !defined(KX_CAIRO_API_IMPLEMENTATION)
#define cairo_append_path (::kelprix::CairoApi().cairo_append_path)
// Each name becomes a parenthesised member of the table, so a call such as cairo_arc(cr, x, y, r,
// a0, a1) goes through the pointer. Every call first passes CairoApi(), which can raise
// EInvalidGraphic until the library has loaded.
#define cairo_arc (::kelprix::CairoApi().cairo_arc)
#define cairo_arc_negative (::kelprix::CairoApi().cairo_arc_negative)
#define cairo_clip (::kelprix::CairoApi().cairo_clip)
#define cairo_close_path (::kelprix::CairoApi().cairo_close_path)
#define cairo_copy_path (::kelprix::CairoApi().cairo_copy_path)
#define cairo_create (::kelprix::CairoApi().cairo_create)
#define cairo_curve_to (::kelprix::CairoApi().cairo_curve_to)
#define cairo_destroy (::kelprix::CairoApi().cairo_destroy)
#define cairo_fill (::kelprix::CairoApi().cairo_fill)
#define cairo_fill_preserve (::kelprix::CairoApi().cairo_fill_preserve)
#define cairo_font_extents (::kelprix::CairoApi().cairo_font_extents)
#define cairo_get_scaled_font (::kelprix::CairoApi().cairo_get_scaled_font)
#define cairo_get_source (::kelprix::CairoApi().cairo_get_source)
#define cairo_glyph_extents (::kelprix::CairoApi().cairo_glyph_extents)
#define cairo_glyph_free (::kelprix::CairoApi().cairo_glyph_free)
#define cairo_glyph_path (::kelprix::CairoApi().cairo_glyph_path)
#define cairo_has_current_point (::kelprix::CairoApi().cairo_has_current_point)
#define cairo_identity_matrix (::kelprix::CairoApi().cairo_identity_matrix)
#define cairo_image_surface_create (::kelprix::CairoApi().cairo_image_surface_create)
#define cairo_image_surface_get_data (::kelprix::CairoApi().cairo_image_surface_get_data)
#define cairo_image_surface_get_stride (::kelprix::CairoApi().cairo_image_surface_get_stride)
#define cairo_line_to (::kelprix::CairoApi().cairo_line_to)
// The pure matrix helpers also come from the library, so even computing a mapping needs Cairo
// loaded.
#define cairo_matrix_init (::kelprix::CairoApi().cairo_matrix_init)
#define cairo_matrix_init_identity (::kelprix::CairoApi().cairo_matrix_init_identity)
#define cairo_matrix_init_rotate (::kelprix::CairoApi().cairo_matrix_init_rotate)
#define cairo_matrix_init_scale (::kelprix::CairoApi().cairo_matrix_init_scale)
#define cairo_matrix_init_translate (::kelprix::CairoApi().cairo_matrix_init_translate)
#define cairo_matrix_multiply (::kelprix::CairoApi().cairo_matrix_multiply)
#define cairo_matrix_transform_point (::kelprix::CairoApi().cairo_matrix_transform_point)
#define cairo_move_to (::kelprix::CairoApi().cairo_move_to)
#define cairo_new_path (::kelprix::CairoApi().cairo_new_path)
#define cairo_new_sub_path (::kelprix::CairoApi().cairo_new_sub_path)
#define cairo_path_destroy (::kelprix::CairoApi().cairo_path_destroy)
#define cairo_pattern_create_for_surface (::kelprix::CairoApi().cairo_pattern_create_for_surface)
#define cairo_pattern_destroy (::kelprix::CairoApi().cairo_pattern_destroy)
#define cairo_pattern_set_extend (::kelprix::CairoApi().cairo_pattern_set_extend)
#define cairo_pattern_set_filter (::kelprix::CairoApi().cairo_pattern_set_filter)
#define cairo_rectangle (::kelprix::CairoApi().cairo_rectangle)
#define cairo_reset_clip (::kelprix::CairoApi().cairo_reset_clip)
#define cairo_restore (::kelprix::CairoApi().cairo_restore)
#define cairo_save (::kelprix::CairoApi().cairo_save)
#define cairo_scale (::kelprix::CairoApi().cairo_scale)
// The glyph and cluster arrays this returns are released with cairo_glyph_free and
// cairo_text_cluster_free, which are also in the table, so allocation and release go to the same
// library.
#define cairo_scaled_font_text_to_glyphs (::kelprix::CairoApi().cairo_scaled_font_text_to_glyphs)
#define cairo_select_font_face (::kelprix::CairoApi().cairo_select_font_face)
#define cairo_set_antialias (::kelprix::CairoApi().cairo_set_antialias)
#define cairo_set_dash (::kelprix::CairoApi().cairo_set_dash)
#define cairo_set_fill_rule (::kelprix::CairoApi().cairo_set_fill_rule)
#define cairo_set_font_matrix (::kelprix::CairoApi().cairo_set_font_matrix)
#define cairo_set_font_size (::kelprix::CairoApi().cairo_set_font_size)
#define cairo_set_line_cap (::kelprix::CairoApi().cairo_set_line_cap)
#define cairo_set_line_join (::kelprix::CairoApi().cairo_set_line_join)
#define cairo_set_line_width (::kelprix::CairoApi().cairo_set_line_width)
#define cairo_set_matrix (::kelprix::CairoApi().cairo_set_matrix)
#define cairo_set_miter_limit (::kelprix::CairoApi().cairo_set_miter_limit)
#define cairo_set_operator (::kelprix::CairoApi().cairo_set_operator)
#define cairo_set_source (::kelprix::CairoApi().cairo_set_source)
#define cairo_set_source_rgb (::kelprix::CairoApi().cairo_set_source_rgb)
#define cairo_set_source_surface (::kelprix::CairoApi().cairo_set_source_surface)
#define cairo_show_glyphs (::kelprix::CairoApi().cairo_show_glyphs)
#define cairo_status (::kelprix::CairoApi().cairo_status)
#define cairo_stroke_preserve (::kelprix::CairoApi().cairo_stroke_preserve)
#define cairo_surface_destroy (::kelprix::CairoApi().cairo_surface_destroy)
#define cairo_surface_flush (::kelprix::CairoApi().cairo_surface_flush)
#define cairo_surface_mark_dirty (::kelprix::CairoApi().cairo_surface_mark_dirty)
#define cairo_surface_set_device_offset (::kelprix::CairoApi().cairo_surface_set_device_offset)
#define cairo_surface_status (::kelprix::CairoApi().cairo_surface_status)
#define cairo_text_cluster_free (::kelprix::CairoApi().cairo_text_cluster_free)
#define cairo_text_extents (::kelprix::CairoApi().cairo_text_extents)
// A name left out of this list still compiles but calls the library's own symbol directly instead
// of the table. A name here that is not in KX_CAIRO_FUNCTIONS names no member and fails to compile
// where it is used.
#define cairo_translate (::kelprix::CairoApi().cairo_translate)
#endif
