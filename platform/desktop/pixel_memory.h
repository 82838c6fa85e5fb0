// Memory for large pictures, kept from one picture to the next.
//
// A panel is drawn into a canvas of the same size on every switch. Memory of that size fresh
// from the system comes unmapped, and mapping it in page by page as the picture is first cleared
// costs more than drawing it; pictures made from this pool reuse memory that is mapped already.
#pragma once

typedef struct _cairo_surface cairo_surface_t;

namespace platform::detail {

// A clear 32-bit ARGB image surface of the size, as cairo_image_surface_create() makes one
// (an error surface when it cannot), whose pixels come from the pool when they are large and go
// back to it when the surface is destroyed.
cairo_surface_t* createClearSurface(int width, int height);

}  // namespace platform::detail
