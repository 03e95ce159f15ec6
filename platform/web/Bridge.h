// The numbers and characters that pass between the web backend and the page's script, named
// once. library.js names every one of them again, with the same names and values, in its
// KVBridge object; a change here is made there too. The page's style sheet and the browser
// tests pick elements by their kind's number (class kv-kind-N), so a kind keeps its number.
#pragma once

namespace webui::bridge {

// What an element stands for, given with kvweb_el_create.
enum class ElementKind : int {
    Plain = 0,  // a view, its drawing on a <canvas> when it draws
    Label = 1,
    Button = 2,
    Segmented = 3,
    Slider = 4,
    TextField = 5,
    SearchBar = 6,
    Table = 7,
    Root = 8,  // the window
};

// The phase of a touch, reported by kvweb_on_pointer.
enum class PointerPhase : int { Began = 0, Moved = 1, Ended = 2, Cancelled = 3 };

// How kvweb_label lines up its text.
enum class TextAlign : int { Left = 0, Center = 1, Right = 2 };

// kvweb_table's rows: one text for the list, the rows split by RowSeparator, each row's text
// and its line of detail by DetailSeparator.
inline constexpr char RowSeparator = '\x1f';
inline constexpr char DetailSeparator = '\x1e';

// kvweb_on_key hands over a key as ui::KeyCommand names it (platform/ui/Window.h), Escape and
// Return among them; the script names those two in KVBridge.Key.

}  // namespace webui::bridge
