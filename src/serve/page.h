// The live page as the program carries it: the HTML, its script and its
// style, built into the program from page.html, page.js and page.css, so
// that the page needs nothing from any network.
#pragma once

#include <string_view>

namespace boardflash {

std::string_view pageHtml();
std::string_view pageScript();
std::string_view pageStyle();

}  // namespace boardflash
