// The functions of libqrencode, cairo and fontconfig the label calls, by
// the names their headers give them, one a line: the tables of label.cpp,
// and what the package's test links to find the versions they need.
#pragma once

// libqrencode (qrencode.h).
#define IDPLATE_QRENCODE_FUNCTIONS(F)                                                              \
    F(QRcode_encodeInput)                                                                          \
    F(QRcode_free)                                                                                 \
    F(QRinput_append)                                                                              \
    F(QRinput_appendECIheader)                                                                     \
    F(QRinput_free)                                                                                \
    F(QRinput_new2)

// cairo (cairo.h, cairo-svg.h).
#define IDPLATE_CAIRO_FUNCTIONS(F)                                                                 \
    F(cairo_create)                                                                                \
    F(cairo_debug_reset_static_data)                                                               \
    F(cairo_destroy)                                                                               \
    F(cairo_fill)                                                                                  \
    F(cairo_font_options_create)                                                                   \
    F(cairo_font_options_destroy)                                                                  \
    F(cairo_font_options_set_hint_metrics)                                                         \
    F(cairo_image_surface_create)                                                                  \
    F(cairo_image_surface_get_data)                                                                \
    F(cairo_image_surface_get_height)                                                              \
    F(cairo_image_surface_get_stride)                                                              \
    F(cairo_image_surface_get_width)                                                               \
    F(cairo_move_to)                                                                               \
    F(cairo_paint)                                                                                 \
    F(cairo_rectangle)                                                                             \
    F(cairo_scale)                                                                                 \
    F(cairo_select_font_face)                                                                      \
    F(cairo_set_antialias)                                                                         \
    F(cairo_set_font_options)                                                                      \
    F(cairo_set_font_size)                                                                         \
    F(cairo_set_source_rgb)                                                                        \
    F(cairo_show_text)                                                                             \
    F(cairo_status)                                                                                \
    F(cairo_status_to_string)                                                                      \
    F(cairo_surface_destroy)                                                                       \
    F(cairo_surface_finish)                                                                        \
    F(cairo_surface_flush)                                                                         \
    F(cairo_surface_status)                                                                        \
    F(cairo_svg_surface_create_for_stream)                                                         \
    F(cairo_svg_surface_set_document_unit)                                                         \
    F(cairo_text_extents)

// fontconfig (fontconfig/fontconfig.h).
#define IDPLATE_FONTCONFIG_FUNCTIONS(F) F(FcFini)
