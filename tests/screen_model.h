// A terminal in miniature for tests: a grid of cells, a cursor and the
// scrollback, fed the bytes a program writes to a pseudo-terminal. It knows
// the few codes the live view uses (cursor up, erase the line, erase below)
// and records any other, so that a test sees a code it did not expect.
// Lines that scroll off the top go to the scrollback, as in a real terminal;
// a resize keeps the cursor's line on the screen, as xterm does.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace testing {

class ScreenModel {
public:
    ScreenModel(int rows, int columns) : columns_(columns), grid_(static_cast<std::size_t>(rows), blank()) {}

    void feed(const std::string& bytes) {
        for (const char byte : bytes) {
            take(byte);
        }
    }

    void resize(int rows, int columns) {
        columns_ = columns;
        for (Line& line : grid_) {
            line.resize(static_cast<std::size_t>(columns), " ");
        }
        while (row_ >= rows) {
            scroll();
            --row_;
        }
        grid_.resize(static_cast<std::size_t>(rows), blank());
        column_ = std::min(column_, columns);
    }

    // Each row's text, trailing blanks dropped.
    std::vector<std::string> screen() const { return texts(grid_); }
    const std::vector<std::string>& scrollback() const { return scrollback_; }
    // What came that this model does not know, for the test to show.
    const std::vector<std::string>& unknown() const { return unknown_; }

private:
    using Line = std::vector<std::string>;  // one character a cell

    Line blank() const { return Line(static_cast<std::size_t>(columns_), " "); }

    static std::vector<std::string> texts(const std::vector<Line>& lines) {
        std::vector<std::string> result;
        for (const Line& line : lines) {
            std::string text;
            for (const std::string& cell : line) {
                text += cell;
            }
            text.erase(text.find_last_not_of(' ') + 1);
            result.push_back(text);
        }
        return result;
    }

    void scroll() {
        scrollback_.push_back(texts({grid_.front()}).front());
        grid_.erase(grid_.begin());
        grid_.push_back(blank());
    }

    void lineFeed() {
        if (row_ + 1 == static_cast<int>(grid_.size())) {
            scroll();
        } else {
            ++row_;
        }
    }

    void take(char byte) {
        const auto b = static_cast<unsigned char>(byte);
        if (!escape_.empty()) {
            escape_ += byte;
            if (escape_.size() >= 2 && escape_[1] != '[') {
                unknown_.push_back(escape_);
                escape_.clear();
            } else if (escape_.size() > 2 && b >= 0x40 && b <= 0x7E) {
                control(escape_.substr(2, escape_.size() - 3), byte);
                escape_.clear();
            }
        } else if (byte == '\x1b') {
            escape_ = byte;
        } else if (byte == '\r') {
            column_ = 0;
        } else if (byte == '\n') {
            lineFeed();
        } else if ((b & 0xC0) == 0x80 && column_ > 0) {
            grid_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_ - 1)] += byte;
        } else if (b >= 0x20) {
            if (column_ == columns_) {  // the deferred wrap of a full line
                column_ = 0;
                lineFeed();
            }
            grid_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_++)] = std::string(1, byte);
        } else {
            unknown_.push_back(std::string(1, byte));
        }
    }

    void control(const std::string& argument, char verb) {
        Line& line = grid_[static_cast<std::size_t>(row_)];
        if (verb == 'A') {
            row_ = std::max(0, row_ - (argument.empty() ? 1 : std::stoi(argument)));
        } else if (verb == 'K' && argument == "2") {
            line = blank();
        } else if (verb == 'J' && argument.empty()) {
            std::fill(line.begin() + column_, line.end(), " ");
            for (std::size_t below = static_cast<std::size_t>(row_) + 1; below < grid_.size(); ++below) {
                grid_[below] = blank();
            }
        } else {
            unknown_.push_back("\\e[" + argument + verb);
        }
    }

    int columns_;
    std::vector<Line> grid_;
    std::vector<std::string> scrollback_;
    std::vector<std::string> unknown_;
    std::string escape_;
    int row_ = 0;
    int column_ = 0;
};

}  // namespace testing
