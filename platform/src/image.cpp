// PNG icons decoded with GdkPixbuf into plain RGBA rows.
#include "platform/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <string>

namespace nalvo::platform {

// Decodes PNG bytes into RGBA, four bytes per pixel with no padding between rows, top row first.
// The whole input goes through a loader, which is closed before its pixbuf is checked and copied
// out. Pixels of an image without alpha become fully opaque.
core::Result<RgbaImage> decode_icon_png(std::string_view bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return core::fail("no PNG decoder");
    GError* error = nullptr;
    // Closing ends the input and can still fail, for example on a truncated file, so it counts as
    // part of decoding.
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                                 bytes.size(), &error) &&
                         gdk_pixbuf_loader_close(loader, &error);
    if (!written) {
        std::string message = error ? error->message : "cannot decode the icon";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return core::fail(message);
    }
    // The pixbuf is borrowed from the loader, which therefore stays alive until the pixels have
    // been copied.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
        g_object_unref(loader);
        return core::fail("unsupported icon format");
    }
    RgbaImage image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // The cast comes first so that the product is computed in size_t rather than int; a 32 by 32
    // icon reserves 4096 bytes.
    image.pixels.reserve(static_cast<size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Rows may be padded, so the offset uses the stride. With 3 channels and a stride of
            // 12, pixel x=2, y=1 starts at byte 12 + 6 = 18.
            const guchar* p = pixels + static_cast<ptrdiff_t>(y) * stride + x * channels;
            image.pixels.insert(image.pixels.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
        }
    }
    g_object_unref(loader);
    return image;
}

}  // namespace nalvo::platform
