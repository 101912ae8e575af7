// Any text as a plan file: a clear PlanError, or boards that each have a
// port, a board and an image, distinct ports, a speed that is a positive
// decimal where given, rising line numbers; and written back as a plan with
// every field quoted, the same boards again.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "check.h"
#include "station/plan.h"

using namespace boardflash;

namespace {

std::string quoted(const std::string& field) {
    std::string text = "\"";
    for (const char c : field) {
        text += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return text + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<PlannedBoard> boards;
    try {
        boards = parsePlan(text, "");
    } catch (const PlanError& error) {
        FUZZ_CHECK(error.line >= 0);
        return 0;
    }
    std::set<std::string> ports;
    int line = 0;
    std::string again = "port,board,image,baud\n";
    for (const PlannedBoard& board : boards) {
        FUZZ_CHECK(!board.port.empty() && !board.board.empty() && !board.image.empty());
        FUZZ_CHECK(board.line > line);
        FUZZ_CHECK(ports.insert(board.port).second);
        FUZZ_CHECK(!board.baud || (!board.baud->empty() && board.baud->find_first_not_of("0123456789") == std::string::npos));
        line = board.line;
        again += quoted(board.port) + "," + quoted(board.board) + "," + quoted(board.image) + "," +
                 board.baud.value_or("") + "\n";
    }
    // Only fields that hold a line end or stand beside spaces cannot come back.
    for (const PlannedBoard& board : boards) {
        for (const std::string* field : {&board.port, &board.board, &board.image}) {
            if (field->find_first_of("\r\n") != std::string::npos) {
                return 0;
            }
        }
    }
    const std::vector<PlannedBoard> back = parsePlan(again, "");
    FUZZ_CHECK(back.size() == boards.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        FUZZ_CHECK(back[i].port == boards[i].port && back[i].board == boards[i].board &&
                   back[i].image == boards[i].image && back[i].baud == boards[i].baud);
    }
    return 0;
}
