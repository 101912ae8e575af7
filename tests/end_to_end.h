// What the end-to-end tests share: the console text a run should print and a
// fixture with a scratch folder and test images.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "program.h"

namespace boardflash {

using testing::Outcome;
namespace fs = std::filesystem;

// Expected configuration block printed before loading; the programmer line is always arduino, and
// tests pass "None" for any option left off the command line.
inline std::string banner(const std::string& port, const std::string& baud, const std::string& chip) {
    return "Board programming configuration and parameters:\n"
           "         Using Port                    : " + port + "\n"
           "         Using Programmer              : arduino\n"
           "         Overriding Baud Rate          : " + baud + "\n"
           "         Chip                          : " + chip + "\n\n"
           "Begin loading:\n";
}

// The three lines that follow the banner: the port as given, the image path, and its size in
// decimal.
inline std::string fileLines(const std::string& port, const std::string& url, std::size_t size) {
    return "Open Serial port: " + port + "\nGet input file name: " + url + "\nGet input file size: " +
           std::to_string(size) + "\n";
}

// Ends with "Writing | " and no newline, because the progress bar and the report continue on that
// same line.
inline std::string writingLines(const std::string& url, std::size_t size) {
    return "Reading input file " + url + "\nWriting flash (" + std::to_string(size) + " bytes):\n\nWriting | ";
}

// The text from the progress bar to the end of a run; "Xs" stands where the seconds figure is, so
// callers compare it with output passed through testing::withoutSeconds.
inline std::string report(const std::string& bar, std::size_t wrote, const std::string& url, bool done) {
    return bar + " Xs\n\nWrote " + std::to_string(wrote) + " bytes to flash!\n\nClose input file " + url + "\n\n" +
           (done ? "Loading data done.  Thank you\n\n" : "Loading data fail.\n\n");
}

class EndToEnd : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        // The process ID and test name keep concurrent test processes and cases out of each
        // other's folder.
        dir = fs::temp_directory_path() /
              ("boardflash-e2e-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Every byte value, in an order that differs from frame to frame.
    std::string image(std::size_t size, const std::string& name = "fw.bin") {
        const fs::path path = dir / name;
        std::ofstream file(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            // Adds 7 for each 4096-byte block, so every block holds each byte value 16 times but
            // starts elsewhere: byte 0 is 0x00, byte 4096 is 0x07, byte 8192 is 0x0E.
            file.put(static_cast<char>((i + i / 4096 * 7) & 0xFF));
        }
        return path.string();
    }

    static std::vector<std::uint8_t> contents(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        // Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    static std::vector<std::string> args(const std::string& port, const std::string& baud, const std::string& board,
                                         const std::string& url) {
        return {"--port", port, "--baud", baud, "--board", board, "--url", url};
    }
};

inline std::vector<std::uint8_t> text(const std::string& s) {
    // The string's bytes, without a terminating NUL.
    return {s.begin(), s.end()};
}

}  // namespace boardflash
