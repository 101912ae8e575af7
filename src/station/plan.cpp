/*
 * Parses a plan: CSV text whose first meaningful line is a header naming its columns, in any order
 * and any case. It yields one PlannedBoard per later line. parsePlan splits the text into lines
 * and skips blank lines and lines starting with #. The first remaining line goes through header(),
 * which maps each column to its field index. Every following line is checked against the header's
 * width, the required fields, the sha256 and baud forms, and a repeated port. Relative image paths
 * are joined to the plan's folder.
 */
#include "station/plan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>

#include "fetch/address.h"
#include "fetch/manifest.h"

namespace boardflash {

namespace {

// columnNames and Column share one order, so a name's index in the array is its Column; `columns`
// counts them and sizes the arrays.
constexpr std::array<const char*, 6> columnNames = {"port", "board", "image", "baud", "label", "sha256"};
enum Column { port, board, image, baud, label, sha256, columns };

std::string trimmed(const std::string& text) {
    // Only spaces and tabs are trimmed; other whitespace stays part of the text.
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    const auto first = std::find_if_not(text.begin(), text.end(), space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), space).base();
    // On all-blank text, first is the end and last is the beginning, so the comparison gives an
    // empty string instead of an invalid range.
    return first < last ? std::string(first, last) : std::string();
}

// The fields of one line. A quoted field runs to its closing quote, "" inside
// it standing for one quote; spaces outside the quotes are dropped.
std::vector<std::string> fieldsOf(const std::string& line, int number) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        std::string field;
        // Blanks before an opening quote are skipped, so a field written as "a b" after a space is
        // still quoted.
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        if (at < line.size() && line[at] == '"') {
            for (++at;; ++at) {
                if (at >= line.size()) {
                    throw PlanError(number, "a quoted field does not end");
                }
                // A doubled quote inside quotes gives one quote: "say ""hi""" becomes say "hi".
                if (line[at] == '"' && at + 1 < line.size() && line[at + 1] == '"') {
                    field += '"';
                    ++at;
                } else if (line[at] == '"') {
                    ++at;
                    break;
                } else {
                    field += line[at];
                }
            }
            // Only blanks may stand between the closing quote and the next comma; no comma means
            // the quoted field was the line's last.
            const std::size_t comma = line.find(',', at);
            if (!trimmed(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at)).empty()) {
                throw PlanError(number, "text after a quoted field");
            }
            // At the line's end `at` becomes npos, which returns the fields after this one is
            // kept.
            at = comma;
        } else {
            const std::size_t comma = line.find(',', at);
            // Outside quotes a field simply runs to the next comma, so a comma can only be part of
            // a quoted field.
            field = trimmed(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (field.find('"') != std::string::npos) {
                throw PlanError(number, "a quote inside a field that is not quoted");
            }
            at = comma;
        }
        fields.push_back(field);
        if (at == std::string::npos) {
            return fields;
        }
        // A comma at the very end leaves `at` equal to the size, so the next pass yields one more,
        // empty field: "a,b," has three fields.
        ++at;
    }
}

// Where each column stands on a line; -1 for an optional one (baud, label) when absent.
std::array<int, columns> header(const std::vector<std::string>& names, int number, bool imagesOptional) {
    std::array<int, columns> where;
    where.fill(-1);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Spreadsheets capitalise headers ("Port", "BAUD"): names are taken in any case.
        std::string name = names[i];
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto known = std::find(columnNames.begin(), columnNames.end(), name);
        if (known == columnNames.end()) {
            throw PlanError(number, "unknown column \"" + names[i] +
                                        "\"; the columns are port, board, image and, if wanted, baud, label and sha256");
        }
        // The distance into columnNames is the Column, since the two lists share one order.
        int& slot = where[static_cast<std::size_t>(known - columnNames.begin())];
        if (slot >= 0) {
            throw PlanError(number, "the column " + name + " is named twice");
        }
        slot = static_cast<int>(i);
    }
    // The image column may be missing only when imagesOptional is set; stationBoards passes
    // --manifest for it.
    for (int column : {port, board, image}) {
        if (where[static_cast<std::size_t>(column)] < 0 && !(column == image && imagesOptional)) {
            throw PlanError(number, std::string("no column ") + columnNames[static_cast<std::size_t>(column)] +
                                        " in the header; it needs port, board and image");
        }
    }
    return where;
}

bool positiveDecimal(const std::string& text) {
    // At most ten digits keeps stoull from overflowing, and the upper bound keeps the value within
    // 32 bits. "4294967296" has ten digits and is refused, as are "0" and "000".
    return !text.empty() && text.size() <= 10 && std::all_of(text.begin(), text.end(), [](char c) {
               return c >= '0' && c <= '9';
           }) && std::stoull(text) > 0 && std::stoull(text) <= 0xFFFFFFFFull;
}

}  // namespace

std::vector<PlannedBoard> parsePlan(const std::string& text, const std::string& folder, bool imagesOptional) {
    std::vector<PlannedBoard> boards;
    std::optional<std::array<int, columns>> where;
    std::size_t width = 0;
    std::map<std::string, int> portLines;
    // Saved as "Unicode text" (UTF-16, with its byte order mark or with a
    // zero byte beside each letter of the header): nothing in it would parse.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
        (text.size() >= 2 && (text[0] == '\0' || text[1] == '\0'))) {
        throw PlanError(0, "the plan is UTF-16 text: save it as UTF-8 (in a spreadsheet: CSV UTF-8)");
    }
    // A UTF-8 byte order mark is skipped, so it does not become part of the first column's name.
    std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark some editors write
    // Running while start equals the size gives a text ending in a newline one more, empty line,
    // skipped below. number counts every line, comments included, so errors name the file's own
    // line.
    for (int number = 1; start <= text.size(); ++number) {
        // On the last line find gives npos, which min clamps to the text's end.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Lines saved with CRLF endings lose the carriage return here.
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        const std::string bare = trimmed(line);
        // Only whole-line comments: a # later in a line belongs to its field.
        if (bare.empty() || bare.front() == '#') {
            continue;
        }
        const std::vector<std::string> fields = fieldsOf(line, number);
        if (!where) {
            where = header(fields, number, imagesOptional);
            width = fields.size();
            continue;
        }
        // Every line needs exactly the header's field count: a three-column header and the line
        // "a,b" give "2 fields where the header has 3".
        if (fields.size() != width) {
            throw PlanError(number, std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
                                        " where the header has " + std::to_string(width));
        }
        // Null for a column the header lacks, so optional columns are simply absent.
        const auto field = [&](Column column) -> const std::string* {
            const int at = (*where)[static_cast<std::size_t>(column)];
            return at < 0 ? nullptr : &fields[static_cast<std::size_t>(at)];
        };
        for (Column column : {port, board, image}) {
            if ((field(column) == nullptr || field(column)->empty()) && !(column == image && imagesOptional)) {
                throw PlanError(number, std::string("no ") + columnNames[static_cast<std::size_t>(column)]);
            }
        }
        // The speed, label and sha256 are left unset here and filled below only when their column
        // is present and not empty.
        PlannedBoard planned{*field(port), *field(board), field(image) ? *field(image) : std::string(), std::nullopt,
                             number, std::nullopt, std::nullopt, std::nullopt};
        if (const std::string* digest = field(sha256); digest != nullptr && !digest->empty()) {
            // A digest that digestHex does not accept leaves sha256 empty, which is refused next.
            planned.sha256 = digestHex(*digest);
            if (!planned.sha256) {
                throw PlanError(number, "the sha256 \"" + *digest + "\" is not 64 hex digits");
            }
        }
        if (const std::string* speed = field(baud); speed != nullptr && !speed->empty()) {
            if (!positiveDecimal(*speed)) {
                throw PlanError(number, "the baud \"" + *speed + "\" is not a positive decimal integer");
            }
            planned.baud = *speed;
        }
        if (const std::string* scanned = field(label); scanned != nullptr && !scanned->empty()) {
            planned.label = *scanned;
        }
        const std::filesystem::path path(planned.image);
        // Web addresses and absolute paths stay as written. With folder "plans", "a.bin" becomes
        // "plans/a.bin", joined with the platform's separator.
        if (!folder.empty() && path.is_relative() && !planned.image.empty() && !isWebAddress(planned.image)) {
            planned.image = (std::filesystem::path(folder) / path).string();
        }
        // Only identical port text is caught here; different names of one port are refused later
        // by stationBoards through portKey.
        if (const auto [named, fresh] = portLines.emplace(planned.port, number); !fresh) {
            throw PlanError(number, "the port " + planned.port + " is named twice, also on line " +
                                        std::to_string(named->second));
        }
        boards.push_back(std::move(planned));
    }
    // A text of only blank and comment lines never reached a header.
    if (!where) {
        throw PlanError(0, "no header line: the plan begins with port,board,image (and, if wanted, baud and label)");
    }
    if (boards.empty()) {
        throw PlanError(0, "no boards: the plan has a header and no line after it");
    }
    return boards;
}

}  // namespace boardflash
