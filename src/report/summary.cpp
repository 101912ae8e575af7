/*
 * Turns a run's results into text: an aligned table with a line per earlier attempt under each
 * board, a closing count line, the CSV report and, for -v, cause lines. Every function walks
 * boards and results by the same index, so results needs at least as many entries as boards. An
 * empty describe falls back to the failure's own reason, and an empty code leaves the code field
 * empty.
 */
#include "report/summary.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "report/diagnostics.h"
#include "report/failure_code.h"

namespace boardflash {

namespace {

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

std::string causeOf(const BoardResult& result, const Describe& describe) {
    // Empty for a success or a result with no failure; otherwise describe's words, or the bare
    // reason when describe is empty.
    if (result.success || !result.failure) {
        return {};
    }
    return describe ? describe(*result.failure) : result.failure->reason;
}

}  // namespace

// A cell that begins with =, +, - or @ would run as a formula in a
// spreadsheet (a board name or a message that came from outside, say): it
// gets a leading apostrophe, which spreadsheets show as text.
std::string csvField(const std::string& given) {
    // -5 becomes '-5; only the first character is checked.
    const bool formula = !given.empty() && std::string_view("=+-@").find(given.front()) != std::string_view::npos;
    const std::string text = formula ? "'" + given : given;
    // The apostrophe is added first, so a field that also needs quotes keeps it inside them; plain
    // fields return unchanged.
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        // Each quote is doubled, so a"b,c comes out as "a""b,c".
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

std::string summaryTable(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results,
                         const Describe& describe) {
    using Row = std::array<std::string, 7>;
    // Row 0 is the header, so row r shows results[r - 1].
    std::vector<Row> rows{{"port", "board", "bytes", "seconds", "attempts", "result", "cause"}};
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const BoardResult& result = results[i];
        rows.push_back({boards[i].port, boards[i].board, std::to_string(result.bytes), secondsText(result.seconds),
                        std::to_string(result.attempts), result.success ? "done" : "failed",
                        causeOf(result, describe)});
    }
    std::array<std::size_t, 7> widths{};
    for (const Row& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Each column is as wide as its longest cell, header included, counted in bytes.
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::string table;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) {
                // Two spaces after the padded cell; the last column gets no padding.
                line += std::string(widths[c] - row[c].size() + 2, ' ');
            }
        }
        // Trims the spaces left when trailing cells are empty, as a done board's cause is.
        line.erase(line.find_last_not_of(' ') + 1);
        table += line + "\n";
        // Under the board, what ended each attempt before the last: a board
        // that needed three tries is a board to look at, even once done.
        if (r > 0) {
            // Attempts are numbered from 1; the last attempt's own cause is in the row, not here.
            const std::vector<Failure>& earlier = results[r - 1].earlier;
            for (std::size_t a = 0; a < earlier.size(); ++a) {
                table += "  attempt " + std::to_string(a + 1) + ": " +
                         (describe ? describe(earlier[a]) : earlier[a].reason) + "\n";
            }
        }
    }
    return table;
}

std::string closingLine(const std::vector<BoardResult>& results) {
    const auto done = std::count_if(results.begin(), results.end(), [](const BoardResult& r) { return r.success; });
    // failed is the rest: 4 results with 3 successes give "3 of 4 boards done, 1 failed".
    const auto failed = static_cast<long>(results.size()) - done;
    return std::to_string(done) + " of " + std::to_string(results.size()) +
           (results.size() == 1 ? " board" : " boards") + " done, " + std::to_string(failed) + " failed\n";
}

std::string reportCsv(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results,
                      const Describe& describe, const Code& code) {
    std::string text =
        "port,board,image,result,bytes,seconds,attempts,code,message,image_sha256,earlier_codes,earlier_messages,"
        "image_source\n";
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const BoardResult& result = results[i];
        // The columns before them keep saying what the last attempt did; the
        // attempts before it follow, in order: codes apart by spaces (a code
        // has none), messages by " | ".
        std::string earlierCodes;
        std::string earlierMessages;
        for (const Failure& failure : result.earlier) {
            // A separator goes in only once the joined text is non-empty.
            earlierCodes += earlierCodes.empty() ? "" : " ";
            earlierCodes += code ? code(failure) : std::string();
            earlierMessages += earlierMessages.empty() ? "" : " | ";
            earlierMessages += describe ? describe(failure) : failure.reason;
        }
        // No code for a success, a result with no failure, or when no code function is given.
        const std::string lastCode = result.success || !result.failure || !code ? std::string() : code(*result.failure);
        // image holds the source when there is one, else the image; image_source holds just the
        // source, empty when unset.
        const std::string fields[] = {boards[i].port,          boards[i].board,
                                      boards[i].source.value_or(boards[i].image), result.success ? "done" : "failed",
                                      std::to_string(result.bytes), secondsText(result.seconds),
                                      std::to_string(result.attempts), lastCode,
                                      causeOf(result, describe), result.imageSha256, earlierCodes, earlierMessages,
                                      boards[i].source.value_or("")};
        for (std::size_t f = 0; f < std::size(fields); ++f) {
            text += f == 0 ? "" : ",";
            text += csvField(fields[f]);
        }
        text += "\n";
    }
    return text;
}

std::string resultCode(const Failure& failure) {
    // Copies failureCode's text into a string so it fits the Code signature.
    return std::string(failureCode(failure));
}

std::string causeLines(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results) {
    std::string text;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        if (!results[i].success && results[i].failure) {
            text += renderFailure(failureWords(*results[i].failure), linePrefix + boards[i].port + ": ");
        }
    }
    return text;
}

}  // namespace boardflash
