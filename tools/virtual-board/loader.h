// The loader's decisions, with no I/O: which selector a frame has, what to
// answer, and what the board keeps of it. Not thread-safe; the caller locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "virtual_board.h"

namespace vboard::detail {

struct Decision {
    std::optional<std::string> reply;  // nullopt: send nothing
    bool vanish = false;               // close the pty instead of answering
    bool taken = false;                // the board kept the frame (its answer was OK)
};

class Loader {
public:
    explicit Loader(const Script& script);  // throws std::invalid_argument on a bad selector

    std::string selectorFor(const Frame& frame) const;
    Decision answer(const Frame& frame, const std::string& selector);

    const std::vector<std::uint8_t>& image() const { return image_; }
    std::optional<std::uint32_t> announcedSize() const { return size_; }
    bool finished() const { return finished_; }

private:
    bool wellFormed(const Frame& frame) const;
    void take(const Frame& frame);

    std::string name_;
    std::map<std::string, int> refuse_;
    std::set<std::string> silent_;
    std::map<std::string, std::string> reply_;
    std::optional<std::string> vanishAt_;

    std::vector<std::uint8_t> image_;
    std::optional<std::uint32_t> size_;
    std::size_t accepted_ = 0;  // data frames taken in this upload
    bool finished_ = false;
};

}  // namespace vboard::detail
