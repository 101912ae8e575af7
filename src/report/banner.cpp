/*
 * Writes the upload banner: each line is nine spaces, the label padded to 30 columns, ": " and the
 * value, with an absent value shown as None.
 */
#include "report/banner.h"

#include <cstdio>

namespace boardflash {

namespace {

std::string bannerLine(const char* label, const Text& value) {
    char line[64];
    std::snprintf(line, sizeof line, "         %-30s: ", label);
    return line + value.value_or("None");
}

}  // namespace

void printBanner(std::ostream& out, const Text& port, const Text& baud, const Text& board) {
    out << "Board programming configuration and parameters:\n"
        << bannerLine("Using Port", port) << '\n'
        << bannerLine("Using Programmer", std::string("arduino")) << '\n'
        << bannerLine("Overriding Baud Rate", baud) << '\n'
        << bannerLine("Chip", board) << "\n\n"
        << "Begin loading:\n";
    out.flush();
}

}  // namespace boardflash
