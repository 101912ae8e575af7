// Text fitted to the live view's columns. Widths count characters, not
// bytes, and every cut falls between two UTF-8 characters, so that a name in
// any script is never shown with half a character.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace boardflash {

// How many characters the UTF-8 text holds (each byte that begins one).
std::size_t characterCount(const std::string& text);

// The text padded with spaces to `width` characters, or cut on the right to
// `width` characters, the last of them "~".
std::string fitted(const std::string& text, std::size_t width);

// The first `count` characters of the text.
std::string leading(const std::string& text, std::size_t count);

// The ports as the live view's port column shows them, at most `width`
// characters each. The names as given when every one fits. Otherwise what
// tells the boards apart is kept: the part that all names share is dropped,
// up to the last separator (/ : _ - .) within it, so that
// /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 shows as
// A50285BI-if00-port0 beside its neighbours; then, if needed, the part they
// all end with, from a separator on (A50285BI~); a name still too long is
// cut on the left, "~" first, since names differ most at their ends.
std::vector<std::string> portLabels(const std::vector<std::string>& ports, std::size_t width);

// The text that draws `lines` over the `drawnLines` drawn before: up to the
// first of them, each line cleared and written, and what is left below cleared.
std::string redrawText(const std::vector<std::string>& lines, std::size_t drawnLines);

}  // namespace boardflash
