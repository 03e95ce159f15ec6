// The functions of library.js that the web backend calls, as C declarations. Strings are UTF-8
// and NUL-terminated unless a length goes with them; a "block" is malloc'd by the script (four
// bytes of length, then the bytes) and freed by the caller. Colours are 0xRRGGBBAA. The numbers
// they take that stand for something (kinds, alignments, separators) are named in Bridge.h.
#pragma once

#include <cstdint>

extern "C" {

// The window and its elements (kind: bridge::ElementKind).
void kvweb_dom_init(float width, float height);
void kvweb_lay_out();
void kvweb_el_create(int id, int kind, int parent);
void kvweb_el_remove(int id);
void kvweb_el_raise(int id, int parent);
void kvweb_el_frame(int id, float x, float y, float width, float height);
void kvweb_el_hidden(int id, int hidden);
void kvweb_el_look(int id, std::uint32_t background, float radius, float borderWidth,
                   std::uint32_t border);
void kvweb_el_transform(int id, float a, float b, float c, float d, float tx, float ty);
void kvweb_el_slide_in(int id);
// align: bridge::TextAlign
void kvweb_label(int id, const char* text, float size, int bold, std::uint32_t color, int align);
void kvweb_button(int id, const char* title, int custom, int prominent);
void kvweb_segments(int id, const char* titles, int selected);
void kvweb_slider(int id, float minimum, float maximum, float value);
void kvweb_field(int id, const char* text, const char* placeholder);
void kvweb_focus(int id, int focused);
void kvweb_el_title(int id, const char* text);
// rows: split by bridge::RowSeparator and bridge::DetailSeparator
void kvweb_table(int id, const char* rows, int count, float rowHeight);
void kvweb_table_image(int id, int row, const std::uint8_t* png, int length);

// Drawing into a view's <canvas>, in the view's points.
void kvweb_canvas_make(int id);
void kvweb_canvas_begin(int id, float x, float y, float width, float height);
void kvweb_canvas_end(int id);
void kvweb_canvas_fill(int id, std::uint32_t color, float x, float y, float width, float height);
void kvweb_canvas_image(int id, const std::uint8_t* rgba, int width, int height, float x, float y,
                        float w, float h);

// The page.
char* kvweb_page_origin();  // malloc'd
char* kvweb_page_hash();    // malloc'd
void kvweb_page_set_hash(const char* canvasID);
// The page's pixels a point of the window: its fit to the viewport times the device's ratio.
double kvweb_screen_ratio();
// A small menu over the page offering the sizes (count whole numbers, pixels a point); the
// choice, or 0 for none, comes back through kvweb_on_size_chosen.
void kvweb_choose_size(const int* scales, int count);
void kvweb_copy_text(const char* text);
// Pixels of iw x ih (RGBA, not premultiplied) as a PNG file the browser downloads under that
// name; 0 when the page cannot make one.
int kvweb_download_png(const std::uint8_t* rgba, int width, int height, const char* name);
// Decodes the bytes of a PNG file in the background; the pixels come back through
// kvweb_on_png_decoded under `id`.
void kvweb_decode_png(int id, const std::uint8_t* png, int length);
void kvweb_print(const char* line, int error);
void kvweb_script_ended(int status);

// HTTP and storage.
void kvweb_fetch_start(int id, const char* url, const char* method, const char* body,
                       int bodyLength, const char* headers, double timeoutMilliseconds,
                       double idleMilliseconds);
void kvweb_fetch_cancel(int id);
std::uint8_t* kvweb_storage_load(const char* prefix);
int kvweb_storage_write(const char* prefix, const std::uint8_t* records, int length);
}
