#include "label/drawing.h"

#include "label/label_functions.h"
#include "label/layout.h"
#include "label/png.h"
#include "loaded_library.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr char kFontFamily[] = "DejaVu Sans Mono";

// cairo, and fontconfig for letting go of its configuration, loaded when
// the first PNG or SVG label is drawn. Linked, cairo and what it needs
// (pixman, FreeType, libpng, X11 and xcb: some twenty libraries) were
// loaded and relocated by every run of the station: about 5 ms, a third of
// a program run that drew no label or a ZPL one.
IDPLATE_FUNCTION_TABLE(CairoLib, IDPLATE_CAIRO_FUNCTIONS);

constinit LibraryFunctions<CairoLib> cairo(IDPLATE_CAIRO_SONAME);

IDPLATE_FUNCTION_TABLE(FontconfigLib, IDPLATE_FONTCONFIG_FUNCTIONS);

constinit LibraryFunctions<FontconfigLib> fontconfig(IDPLATE_FONTCONFIG_SONAME);

struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo().cairo_destroy(cr); }
    void operator()(cairo_surface_t* surface) const { cairo().cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using Context = std::unique_ptr<cairo_t, CairoDeleter>;

// cairo's output callback: the bytes go to the std::string in closure.
cairo_status_t appendOutput(void* closure, const unsigned char* data, unsigned int length)
{
    try {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_NO_MEMORY;
    }
    return CAIRO_STATUS_SUCCESS;
}

Error cairoError(cairo_status_t status)
{
    return Error(std::string("drawing the label: ") + cairo().cairo_status_to_string(status));
}

void selectFont(cairo_t* cr, bool heading, double size)
{
    cairo().cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                                   heading ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo().cairo_set_font_size(cr, size);
}

// Draws the label in dots of the raster grid: white ground, the symbol's
// dark modules as one path (one fill leaves no seams between neighbouring
// modules, whatever the viewer's scale), the texts with their measured
// widths.
void drawLabel(cairo_t* cr, const QRcode& code, const LabelContent& label)
{
    const Layout layout = layOut(kRasterDotsPerMm, code.width);
    cairo().cairo_set_source_rgb(cr, 1, 1, 1);
    cairo().cairo_paint(cr);
    cairo().cairo_set_source_rgb(cr, 0, 0, 0);

    for (int y = 0; y < code.width; ++y) {
        const unsigned char* row = code.data + static_cast<std::ptrdiff_t>(y) * code.width;
        for (int x = 0; x < code.width;) {
            if (!(row[x] & 1)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < code.width && (row[x] & 1))
                ++x;
            cairo().cairo_rectangle(cr, layout.codeX + start * layout.module,
                                    layout.codeY + y * layout.module, (x - start) * layout.module,
                                    layout.module);
        }
    }
    cairo().cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo().cairo_fill(cr);
    cairo().cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);

    // Unhinted metrics: a text's width grows in proportion to its size,
    // the same in the PNG and the SVG.
    cairo_font_options_t* options = cairo().cairo_font_options_create();
    cairo().cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo().cairo_set_font_options(cr, options);
    cairo().cairo_font_options_destroy(options);

    const std::vector<std::string> lines = textLines(label);
    const TextSetting setting = setText(lines, layout, [cr](const std::string& line, bool heading) {
        selectFont(cr, heading, 1);
        cairo_text_extents_t extents;
        cairo().cairo_text_extents(cr, line.c_str(), &extents);
        return extents.x_advance;
    });
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool heading = i == 0;
        selectFont(cr, heading, heading ? setting.headingSize : setting.bodySize);
        cairo().cairo_move_to(cr, layout.textLeft, setting.baselines[i]);
        cairo().cairo_show_text(cr, lines[i].c_str());
    }
}

// The fonts that drawing a PNG or SVG label loads: cairo's caches and
// fontconfig's configuration, which both keep them to the end of the
// process, where a leak checker (AddressSanitizer) reports them. One
// object owns them, made when cairo is first loaded and let go of as the
// process ends, by exit() or from main: after every thread that draws a
// label has stopped, before the leak checker looks (its own exit handler,
// set up before main, runs last).
class LabelFonts {
public:
    LabelFonts() = default;
    LabelFonts(const LabelFonts&) = delete;
    LabelFonts& operator=(const LabelFonts&) = delete;
    ~LabelFonts()
    {
        cairo().cairo_debug_reset_static_data();
        if (fontconfig.loaded())
            fontconfig().FcFini();
    }
};

} // namespace

std::optional<Error> loadDrawing()
{
    if (auto error = cairo.load())
        return error;
    static const LabelFonts fonts;
    return fontconfig.load();
}

Result<std::string> renderPNG(const QRcode& code, const LabelContent& label)
{
    const Surface surface(cairo().cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, kLabelWidthMm * kRasterDotsPerMm, kLabelHeightMm * kRasterDotsPerMm));
    const Context cr(cairo().cairo_create(surface.get()));
    drawLabel(cr.get(), code, label);
    if (const cairo_status_t status = cairo().cairo_status(cr.get());
        status != CAIRO_STATUS_SUCCESS)
        return cairoError(status);
    cairo().cairo_surface_flush(surface.get());
    return encodePNG(cairo().cairo_image_surface_get_data(surface.get()),
                     cairo().cairo_image_surface_get_width(surface.get()),
                     cairo().cairo_image_surface_get_height(surface.get()),
                     cairo().cairo_image_surface_get_stride(surface.get()));
}

// The SVG's user unit is the millimetre (width="60mm", viewBox 0 0 60 30);
// the drawing is scaled down from the raster grid's dots. cairo writes
// every glyph as a path, so no text of the label reaches the document as
// XML text, and a viewer needs none of the label's fonts.
Result<std::string> renderSVG(const QRcode& code, const LabelContent& label)
{
    std::string svg;
    const Surface surface(cairo().cairo_svg_surface_create_for_stream(
        appendOutput, &svg, kLabelWidthMm, kLabelHeightMm));
    cairo().cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_MM);
    {
        const Context cr(cairo().cairo_create(surface.get()));
        cairo().cairo_scale(cr.get(), 1.0 / kRasterDotsPerMm, 1.0 / kRasterDotsPerMm);
        drawLabel(cr.get(), code, label);
        if (const cairo_status_t status = cairo().cairo_status(cr.get());
            status != CAIRO_STATUS_SUCCESS)
            return cairoError(status);
    }
    cairo().cairo_surface_finish(surface.get());
    if (const cairo_status_t status = cairo().cairo_surface_status(surface.get());
        status != CAIRO_STATUS_SUCCESS)
        return cairoError(status);
    return svg;
}
