// Drives the virtual board over its pty with raw fds, as the host would.
#include "virtual_board.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn so the spawned command runs with this test process's environment.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads two hex digits at each non-space position and skips the second with the extra ++i, so "55
// AA" gives {0x55, 0xAA}; a space may only stand between pairs, never inside one.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (h[i] == ' ') continue;
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
        ++i;
    }
    return out;
}

// Lays a frame out as sync 55 AA, the payload length as two big-endian bytes, the type, the
// payload, and a check byte equal to the type XORed with every payload byte. For frame(0,
// "Board"): 00^42^6F^61^72^64 = 5A, the last byte of the identify example below.
Bytes frame(std::uint8_t type, const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 6);
    for (std::uint8_t b : {std::uint8_t{0x55}, std::uint8_t{0xAA}, static_cast<std::uint8_t>(payload.size() >> 8),
                           static_cast<std::uint8_t>(payload.size()), type}) {
        f.push_back(b);
    }
    std::uint8_t check = type;
    for (auto b : payload) check ^= b;
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(check);
    return f;
}

// Data frames carry types 4 to 255 in turn, since 0 to 3 belong to identify, size, begin and end:
// k=1 gives 4, k=252 gives 255, k=253 wraps back to 4.
std::uint8_t dataType(std::size_t k) { return static_cast<std::uint8_t>(4 + (k - 1) % 252); }

// The size goes big-endian in a type-1 frame: 10000 is 00 00 27 10, and its check byte is 01^27^10
// = 36, as in the documented example.
Bytes sizeFrame(std::uint32_t n) {
    return frame(1, {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
}

// Checks the condition once before any wait, then every millisecond until it holds (true) or the
// deadline has passed (false).
bool eventually(const std::function<bool()>& condition, double seconds = 2.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The host side of the port. It leaves termios alone, so the tests see the
// line discipline exactly as the board set it up.
class Host {
public:
    // Non-blocking, so send and reply get EAGAIN instead of hanging on a stalled board; O_NOCTTY
    // keeps the pty from becoming this process's controlling terminal.
    explicit Host(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    }
    ~Host() { close(); }
    // Can be called more than once: fd_ is set to -1 after the first close, and the destructor
    // calls it again.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Writes until every byte is out; on EAGAIN it waits up to a second for room and tries again,
    // and any other error throws.
    void send(const Bytes& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 1000);
            } else {
                throw std::runtime_error(std::string("write: ") + std::strerror(errno));
            }
        }
    }

    // Whatever arrives until a line ends, the board stays quiet for
    // `seconds`, or the port hangs up (then hungUp() is true).
    std::string reply(double seconds = 2.0) {
        // Stops once the text ends in "\r\n". A poll that times out ends the wait with whatever
        // has arrived, and a read returning 0 or an error other than EAGAIN marks the port as hung
        // up.
        std::string got;
        while (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(seconds * 1000)) == 0) break;
            char buffer[256];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                hungUp_ = true;
                break;
            }
        }
        return got;
    }
    // One stop-and-wait step: the frame goes out whole, then one answer line, or less, comes back.
    std::string exchange(const Bytes& f, double seconds = 2.0) {
        send(f);
        return reply(seconds);
    }
    bool hungUp() const { return hungUp_; }

private:
    int fd_;
    bool hungUp_ = false;
};

// "OK\r\n" -> "OK"; nothing -> "-"; anything not a line -> "[HEX]".
std::string render(const std::string& reply) {
    // An answer without the line end shows as hex, so "OK" sent bare renders as [4F4B] and stays
    // distinct from an accepted "OK\r\n".
    if (reply.empty()) return "-";
    if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0) return reply.substr(0, reply.size() - 2);
    std::ostringstream out;
    out << '[';
    for (unsigned char c : reply) out << "0123456789ABCDEF"[c >> 4] << "0123456789ABCDEF"[c & 0xF];
    out << ']';
    return out.str();
}

class TempDir {
public:
    // The process id plus a per-process counter keeps directories apart between tests and between
    // parallel test runs.
    TempDir() : path_(fs::temp_directory_path() / ("vboard-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
        fs::create_directories(path_);
    }
    // remove_all also takes out links and images the board wrote inside.
    ~TempDir() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    static inline int next_ = 0;
    fs::path path_;
};

// A file that does not exist reads as empty bytes, because the stream fails and the iterator
// starts at end.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(VirtualBoard, AnswersTheDocumentedWireExamples) {
    TempDir dir;
    vboard::Script script;
    script.imagePath = dir / "image.bin";
    vboard::VirtualBoard board(script);
    Host host(board.portPath());

    // Each expected frame's last byte follows frame()'s rule; for example, the data frame's check
    // byte is 04^01^02^03 = 04.
    EXPECT_EQ(host.exchange(hex("55 AA 00 05 00 42 6F 61 72 64 5A")), "Board1\r\n");
    EXPECT_EQ(host.exchange(hex("55 AA 00 04 01 00 00 27 10 36")), "OK\r\n");
    EXPECT_EQ(host.exchange(hex("55 AA 00 06 02 62 65 67 69 6E 3A 5F")), "OK\r\n");
    EXPECT_EQ(host.exchange(hex("55 AA 00 03 04 01 02 03 04")), "OK\r\n");
    EXPECT_FALSE(board.finished());
    // The board takes the end frame although 10000 bytes were announced and only 3 came: nothing
    // here ties the image to the announced size.
    EXPECT_EQ(host.exchange(hex("55 AA 00 04 03 65 6E 64 2E 42")), "OK\r\n");

    EXPECT_TRUE(board.waitFinished(2));
    EXPECT_TRUE(board.finished());
    EXPECT_EQ(board.announcedSize(), 10000u);
    EXPECT_EQ(board.image(), Bytes({1, 2, 3}));
    EXPECT_EQ(readFile(script.imagePath), Bytes({1, 2, 3}));
    EXPECT_EQ(board.error(), "");
}

// A long upload whose frames reach the board in pieces cut at every header
// position, carries every byte value (raw mode), and wraps the type counter.
TEST(VirtualBoard, ReassemblesSplitFramesOfALongUpload) {
    std::vector<std::string> selectors;
    vboard::Script script;
    script.onFrame = [&](const std::string& s) { selectors.push_back(s); };
    vboard::VirtualBoard board(script);
    Host host(board.portPath());

    std::vector<Bytes> chunks;
    Bytes image;
    for (std::size_t k = 1; k <= 300; ++k) {
        // Chunk 2 has 4096 bytes, the longest payload the board takes (4097 counts as noise in
        // RefusesMalformedFrames); the others have 1 + (37k mod 200) bytes, so between 1 and 200.
        Bytes chunk(k == 2 ? 4096 : 1 + (k * 37) % 200);
        // The pattern k*7 + j*13 runs through all 256 byte values across the upload, so any byte
        // the line discipline altered or dropped would show up in image().
        for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<std::uint8_t>(k * 7 + j * 13);
        // Chunk 3 starts with what looks like a frame header, so a parser that resynced inside a
        // payload would lose step here.
        if (k == 3) chunk.insert(chunk.begin(), {0x55, 0xAA, 0x00, 0x01});  // a sync inside a payload
        image.insert(image.end(), chunk.begin(), chunk.end());
        chunks.push_back(chunk);
    }
    std::vector<Bytes> session = {frame(0, text("Board")), sizeFrame(std::uint32_t(image.size())),
                                  frame(2, text("begin:"))};
    // 300 data frames are more than the 252 types, so dataType wraps and later frames reuse type
    // numbers that earlier ones carried.
    for (std::size_t k = 1; k <= chunks.size(); ++k) session.push_back(frame(dataType(k), chunks[k - 1]));
    session.push_back(frame(3, text("end.")));

    // Comes before the first frame; the lone trailing 0x55 means the board first sees 55 55 AA and
    // must sync on the second 55.
    Bytes sent = text("\x13noise\x55");  // before any sync: skipped
    host.send(sent);
    // Frame i is cut after cuts[i mod 6] bytes, so the cut falls after each of the five header
    // bytes in turn, or after the first payload byte. The min below keeps at least one byte for
    // the second piece.
    const std::size_t cuts[] = {1, 2, 3, 4, 5, 6};
    for (std::size_t i = 0; i < session.size(); ++i) {
        const Bytes& f = session[i];
        const std::size_t cut = std::min(cuts[i % std::size(cuts)], f.size() - 1);
        host.send(Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut)));
        sent.insert(sent.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut));
        // The board must have read the first piece on its own before the rest goes.
        ASSERT_TRUE(eventually([&] { return board.wire().size() == sent.size(); }));
        host.send(Bytes(f.begin() + static_cast<std::ptrdiff_t>(cut), f.end()));
        sent.insert(sent.end(), f.begin() + static_cast<std::ptrdiff_t>(cut), f.end());
        ASSERT_EQ(host.reply(), i == 0 ? "Board1\r\n" : "OK\r\n") << "frame " << i;
    }

    EXPECT_TRUE(board.finished());
    EXPECT_EQ(board.image(), image);
    EXPECT_EQ(board.wire(), sent);
    // The leading noise made no frame: one frame per element of session, and no more.
    EXPECT_EQ(board.frames().size(), session.size());
    ASSERT_EQ(selectors.size(), session.size());
    // Indexes 0 to 2 are identify, size and begin, so index 3 is the first data frame. Index 302
    // is data:300 although its type wrapped, so K counts data frames, not types.
    EXPECT_EQ(selectors[3], "data:1");
    EXPECT_EQ(selectors[3 + 299], "data:300");
    EXPECT_EQ(selectors.back(), "end");
}

// dataTaken is how many chunks, from the first, the board should hold at the end; transcript is
// the expected "label=answer" sequence.
struct ScriptCase {
    const char* what;
    std::function<void(vboard::Script&)> setup;
    const char* transcript;
    std::size_t dataTaken;
    bool finished;
};

// A stop-and-wait host that tries each frame twice at most, against boards
// that misbehave in scripted ways.
TEST(VirtualBoard, FollowsItsScript) {
    // The host tries at most twice, so "refuse 5" shows only two NOs. A silent d3 shows as "-"
    // twice, yet end is still accepted with two chunks. An "OK" without CRLF is not taken, so end
    // stays unfinished.
    const std::vector<ScriptCase> cases = {
        {"well behaved", [](vboard::Script&) {},
         "identify=Board1 size=OK begin=OK d1=OK d2=OK d3=OK end=OK", 3, true},
        {"named in UTF-8", [](vboard::Script& s) { s.name = "Zeta-\u03a9"; },
         "identify=Zeta-\u03a9 size=OK begin=OK d1=OK d2=OK d3=OK end=OK", 3, true},
        {"refuses a data frame once; the resend keeps its K", [](vboard::Script& s) { s.refuse["data:2"] = 1; },
         "identify=Board1 size=OK begin=OK d1=OK d2=NO d2=OK d3=OK end=OK", 3, true},
        {"refuses the end frame throughout", [](vboard::Script& s) { s.refuse["end"] = 5; },
         "identify=Board1 size=OK begin=OK d1=OK d2=OK d3=OK end=NO end=NO", 3, false},
        {"stays silent on a data frame", [](vboard::Script& s) { s.silent.insert("data:3"); },
         "identify=Board1 size=OK begin=OK d1=OK d2=OK d3=- d3=- end=OK", 2, true},
        {"replaces the name", [](vboard::Script& s) { s.reply["identify"] = "Other\r\n"; },
         "identify=Other size=OK begin=OK d1=OK d2=OK d3=OK end=OK", 3, true},
        {"a custom reply is no acceptance", [](vboard::Script& s) { s.reply["end"] = "OK"; },
         "identify=Board1 size=OK begin=OK d1=OK d2=OK d3=OK end=[4F4B] end=[4F4B]", 3, false},
        {"refusal comes before a custom reply",
         [](vboard::Script& s) {
             // Refusal comes before the custom reply, so the first size frame gets NO and only the
             // resend gets the scripted "OK\r\n", which counts as acceptance.
             s.refuse["size"] = 1;
             s.reply["size"] = "OK\r\n";
         },
         "identify=Board1 size=NO size=OK begin=OK d1=OK d2=OK d3=OK end=OK", 3, true},
    };
    // 100 + 1 + 4096 = 4197, the value sizeFrame announces below; the middle chunk is a single
    // 0x0D byte.
    const std::vector<Bytes> chunks = {Bytes(100, 0x11), Bytes(1, 0x0D), Bytes(4096, 0xFF)};
    const std::vector<std::pair<std::string, Bytes>> session = {
        {"identify", frame(0, text("Board"))}, {"size", sizeFrame(4197)}, {"begin", frame(2, text("begin:"))},
        {"d1", frame(4, chunks[0])},           {"d2", frame(5, chunks[1])}, {"d3", frame(6, chunks[2])},
        {"end", frame(3, text("end."))}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vboard::Script script;
        c.setup(script);
        vboard::VirtualBoard board(script);
        Host host(board.portPath());
        std::string transcript;
        for (const auto& [label, f] : session) {
            for (int attempt = 0; attempt < 2; ++attempt) {
                // The short 0.3 s wait keeps the silent and unterminated cases quick; an answer
                // without "\r\n" is only returned once the line goes quiet.
                const std::string reply = host.exchange(f, 0.3);
                transcript += (transcript.empty() ? "" : " ") + label + "=" + render(reply);
                // The identify answer is the board's name, not OK, so any non-empty answer other
                // than NO ends the retries there.
                if (reply == "OK\r\n" || (label == "identify" && !reply.empty() && reply != "NO\r\n")) break;
            }
        }
        EXPECT_EQ(transcript, c.transcript);
        Bytes image;
        // The expected image is the first dataTaken chunks, concatenated in order.
        for (std::size_t i = 0; i < c.dataTaken; ++i) image.insert(image.end(), chunks[i].begin(), chunks[i].end());
        EXPECT_EQ(board.image(), image);
        EXPECT_EQ(board.finished(), c.finished);
    }
}

// Malformed frames are refused and not taken, and leave the board in step.
TEST(VirtualBoard, RefusesMalformedFrames) {
    vboard::VirtualBoard board(vboard::Script{});
    Host host(board.portPath());
    Bytes badCheck = frame(0, text("Board"));
    // Flipping the low bit of the check byte leaves an otherwise valid identify frame.
    badCheck.back() ^= 0x01;
    // The data cases come before any data frame has been taken, so type 5 is ahead of the expected
    // 4. The 4097-byte payload gets no answer at all and forms no frame.
    const std::vector<std::tuple<const char*, Bytes, std::string>> cases = {
        {"wrong check byte", badCheck, "NO\r\n"},
        {"identify, wrong text", frame(0, text("board")), "NO\r\n"},
        {"size of 3 bytes", frame(1, {0, 0, 1}), "NO\r\n"},
        {"begin, wrong text", frame(2, text("begin")), "NO\r\n"},
        {"end, wrong text", frame(3, text("end")), "NO\r\n"},
        {"data, counter skips ahead", frame(5, {1}), "NO\r\n"},
        {"data, empty", frame(4, {}), "NO\r\n"},
        {"longer than any frame: noise", frame(4, Bytes(4097, 0x01)), ""},
    };
    for (const auto& [what, bytes, expected] : cases) {
        EXPECT_EQ(host.exchange(bytes, 0.3), expected) << what;
    }
    // The refused frames moved nothing: type 4 is still the expected data type afterwards.
    EXPECT_EQ(host.exchange(frame(2, text("begin:"))), "OK\r\n");
    EXPECT_EQ(host.exchange(frame(4, {9, 8})), "OK\r\n");
    EXPECT_EQ(board.image(), Bytes({9, 8}));

    const auto frames = board.frames();
    // The seven answered malformed frames plus the two accepted ones.
    ASSERT_EQ(frames.size(), cases.size() - 1 + 2);  // the over-long one is no frame
    // A frame with a bad check is still recorded with its payload, only marked checkOk false.
    EXPECT_FALSE(frames[0].checkOk);
    EXPECT_EQ(frames[0].payload, text("Board"));
    EXPECT_TRUE(frames[1].checkOk);
}

TEST(VirtualBoard, RejectsUnknownSelectors) {
    // K must be a whole number of at least 1 with nothing after it, and the names are
    // case-sensitive; each such script throws from the constructor.
    for (const char* selector : {"data:0", "data:", "data", "data:x", "Identify", "erase", "data:1 "}) {
        vboard::Script script;
        script.silent.insert(selector);
        EXPECT_THROW(vboard::VirtualBoard{script}, std::invalid_argument) << selector;
    }
}

TEST(VirtualBoard, VanishingHangsUpTheHost) {
    std::vector<std::string> selectors;
    vboard::Script script;
    script.vanishAt = "begin";
    script.onFrame = [&](const std::string& s) { selectors.push_back(s); };
    vboard::VirtualBoard board(script);
    Host host(board.portPath());
    EXPECT_EQ(host.exchange(frame(0, text("Board"))), "Board1\r\n");
    // onFrame still reports begin, but the board closes the pty instead of answering, so reply
    // sees a hangup and returns empty.
    EXPECT_EQ(host.exchange(frame(2, text("begin:"))), "");
    EXPECT_TRUE(host.hungUp());
    EXPECT_TRUE(board.waitClosed(2));
    EXPECT_EQ(selectors, (std::vector<std::string>{"identify", "begin"}));
    // Vanishing on cue is scripted behaviour, so error() stays empty.
    EXPECT_EQ(board.error(), "");
}

// Only a host that has talked and then closed the port ends a session; the
// port stays usable for the next one, and the link lives as long as the board.
TEST(VirtualBoard, SessionEndsWhenTheHostClosesThePort) {
    TempDir dir;
    vboard::Script script;
    script.linkPath = dir / "by-id-board";
    vboard::VirtualBoard board(script);
    // The link points at the slave path itself.
    EXPECT_EQ(fs::read_symlink(script.linkPath), board.portPath());

    // A host that opens and closes the port without writing does not count as a session, so
    // waitClosed still times out.
    Host(board.portPath()).close();  // opened and closed without a word: a probe
    EXPECT_FALSE(board.waitClosed(0.1));

    {
        Host host(script.linkPath);
        // begin is taken without identify or size coming first.
        EXPECT_EQ(host.exchange(frame(2, text("begin:"))), "OK\r\n");
        EXPECT_EQ(host.exchange(frame(4, {1})), "OK\r\n");
        // The incomplete frame is dropped by the close at the end of this block; it ends the
        // session without finishing the upload.
        host.send({0x55, 0xAA, 0x00, 0x05, 0x00, 'B'});  // cut short by the close
    }
    EXPECT_TRUE(board.waitFinished(2));
    EXPECT_FALSE(board.finished());

    // The next session's upload starts from scratch, type counter included.
    Host again(board.portPath());
    EXPECT_EQ(again.exchange(frame(0, text("Board"))), "Board1\r\n");
    EXPECT_EQ(again.exchange(frame(2, text("begin:"))), "OK\r\n");
    EXPECT_EQ(again.exchange(frame(4, {2})), "OK\r\n");
    EXPECT_EQ(again.exchange(frame(3, text("end."))), "OK\r\n");
    EXPECT_EQ(board.image(), Bytes({2}));
    // The accepted end frame does not satisfy waitClosed; only closing the port does.
    EXPECT_FALSE(board.waitClosed(0.1));
    again.close();
    EXPECT_TRUE(board.waitClosed(2));

    board.stop();
    // stop() removes the link; symlink_status checks the link itself, not where it points.
    EXPECT_FALSE(fs::exists(fs::symlink_status(script.linkPath)));
    EXPECT_EQ(board.error(), "");
}

// ---- the seeded fault mode ----

vboard::FaultSettings onlyFaults(std::initializer_list<std::pair<const char*, double>> rates) {
    vboard::FaultSettings settings{5, {}};
    // Every known fault gets rate 0 first, so only the faults listed in `rates` can fire.
    for (const std::string& name : vboard::faultNames()) vboard::setRate(settings.rates, name, 0);
    for (const auto& [name, rate] : rates) vboard::setRate(settings.rates, name, rate);
    return settings;
}

// Whatever comes until the line has been quiet for a while.
std::string everything(Host& host) {
    std::string all;
    // reply() stops at each "\r\n", so doubled or split answers take several calls; the loop ends
    // at the first call that gets nothing within 0.3 s.
    for (std::string more; !(more = host.reply(0.3)).empty();) all += more;
    return all;
}

// The board keeps a frame exactly when it answered OK, however the answer
// travelled.
TEST(VirtualBoardFaults, KeepsOnlyWhatItAcknowledged) {
    struct Case {
        const char* what;
        vboard::FaultSettings faults;
        const char* answer;  // to begin, the data frame and end
        bool kept;
    };
    // answer nullptr means the bytes vary with the fault, so they are checked by shape: kept
    // frames must end in an OK line after something else, and refused ones must contain no OK
    // line.
    const Case cases[] = {
        {"answers twice", onlyFaults({{"duplicate", 1}}), "OK\r\nOK\r\n", true},
        {"refuses, twice", onlyFaults({{"refuse", 1}, {"duplicate", 1}}), "NO\r\nNO\r\n", false},
        {"answers garbage", onlyFaults({{"garbage", 1}}), nullptr, false},
        {"chatters and splits", onlyFaults({{"noise", 1}, {"split", 1}}), nullptr, true},
    };
    for (const Case& c : cases) {
        vboard::Script script;
        std::vector<std::string> plans;
        script.faults = c.faults;
        script.onFault = [&](const std::string& selector, const std::string& plan) {
            plans.push_back(selector + " " + plan);
        };
        vboard::VirtualBoard board(script);
        {
            Host host(board.portPath());
            for (const Bytes& f : {frame(2, text("begin:")), frame(4, {9, 8}), frame(3, text("end."))}) {
                host.send(f);
                const std::string got = everything(host);
                if (c.answer) {
                    EXPECT_EQ(got, c.answer) << c.what;
                } else if (c.kept) {
                    EXPECT_TRUE(got.size() > 4 && got.ends_with("\nOK\r\n")) << c.what << ": " << render(got);
                } else {
                    // The leading "\n" lets an "OK\r\n" at the very start of got count as a line
                    // too.
                    EXPECT_EQ(("\n" + got).find("\nOK\r\n"), std::string::npos) << c.what << ": " << render(got);
                }
            }
        }
        EXPECT_EQ(board.finished(), c.kept) << c.what;
        EXPECT_EQ(board.image(), c.kept ? Bytes({9, 8}) : Bytes()) << c.what;
        // onFault runs once for every frame, even when the plan is only "refuse", so three frames
        // give three plans.
        ASSERT_EQ(plans.size(), 3u) << c.what;
        EXPECT_NE(plans[0].find("begin "), std::string::npos);
    }
}

// ---- the command ----

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawnCommand(const std::vector<std::string>& args) {
    int pipeFds[2];
    // The pipe ends are close-on-exec so the child keeps only the dup2 copy on stdout. Closing the
    // parent's write end below lets readLine see end-of-file once the child exits.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<std::string> all = {VIRTUAL_BOARD_COMMAND};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    // posix_spawn does not search PATH, so argv[0] must be the command's path as built in.
    const int rc = ::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    child.out = pipeFds[0];
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    return child;
}

std::string readLine(int fd) {
    std::string line;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // Reads one byte at a time so nothing after the newline is consumed; it returns what it
        // has after 5 s of quiet, at end-of-file or on error.
        if (::poll(&p, 1, 5000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') return line;
        line += c;
    }
}

// Exit status, or -1 if it had to be killed after `seconds`.
int waitExit(Child& child, double seconds = 5.0) {
    int status = 0;
    // A child that is still running after `seconds` is killed and reaped; death by a signal also
    // yields -1.
    const bool exited = eventually([&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; }, seconds);
    if (!exited) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
    }
    ::close(child.out);
    return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VirtualBoardCommand, ServesOneSessionAndLogsIt) {
    TempDir dir;
    // "--refuse data:1:1" is the selector and then a count; "--reply begin:" is followed by the
    // answer bytes in hex.
    Child child = spawnCommand({"--name", "Cmd", "--out", dir / "out.bin", "--log", dir / "log.txt", "--link",
                                dir / "port", "--refuse", "data:1:1", "--reply", "begin:4F4B0D0A"});
    const std::string port = readLine(child.out);
    // The first line the command prints is the slave path.
    ASSERT_TRUE(port.rfind("/dev/pts/", 0) == 0) << port;
    {
        Host host(dir / "port");
        EXPECT_EQ(host.exchange(frame(0, text("Board"))), "Cmd\r\n");
        EXPECT_EQ(host.exchange(frame(2, text("begin:"))), "OK\r\n");
        EXPECT_EQ(host.exchange(frame(4, {0x0A, 0x00})), "NO\r\n");
        EXPECT_EQ(host.exchange(frame(4, {0x0A, 0x00})), "OK\r\n");
        EXPECT_EQ(host.exchange(frame(3, text("end."))), "OK\r\n");
    }
    // Without --serve, the command exits 0 once the host has closed the port after one session,
    // and by then it has removed the link.
    EXPECT_EQ(waitExit(child), 0);
    EXPECT_EQ(readFile(dir / "out.bin"), Bytes({0x0A, 0x00}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "port")));

    std::ifstream log(dir / "log.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // Each log line holds the selector, the frame received in hex and the answer sent in hex; the
    // refused data frame and its resend both log as data:1.
    EXPECT_EQ(lines, (std::vector<std::string>{"identify 55AA000500426F6172645A 436D640D0A",
                                               "begin 55AA000602626567696E3A5F 4F4B0D0A",
                                               "data:1 55AA0002040A000E 4E4F0D0A",
                                               "data:1 55AA0002040A000E 4F4B0D0A",
                                               "end 55AA000403656E642E42 4F4B0D0A"}));
}

// Every decision goes to the log; with --serve the faults end with the first
// board, and the log says when the link leads to the next one.
TEST(VirtualBoardCommand, LogsEveryFaultDecision) {
    TempDir dir;
    std::vector<std::string> args = {"--faults", "3", "--serve", "--link", dir / "port", "--log", dir / "log.txt"};
    for (const std::string& name : vboard::faultNames()) {
        // refuse gets rate 1 and every other fault 0, so the first board refuses each frame.
        args.insert(args.end(), {"--fault-rate", name + (name == "refuse" ? "=1" : "=0")});
    }
    Child child = spawnCommand(args);
    ASSERT_FALSE(readLine(child.out).empty());
    // The link is only made after the path is printed, so the test waits for it.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "port"); }));  // linked after the path is printed
    EXPECT_EQ(Host(dir / "port").exchange(frame(2, text("begin:"))), "NO\r\n");
    // The second host opens only after the log reports the first session over, so its frame goes
    // to the next board, which has no faults.
    ASSERT_TRUE(eventually([&] {
        const Bytes log = readFile(dir / "log.txt");
        return std::string(log.begin(), log.end()).find("session 1 over") != std::string::npos;
    }));
    EXPECT_EQ(Host(dir / "port").exchange(frame(2, text("begin:"))), "OK\r\n");
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(waitExit(child), 0);

    std::ifstream log(dir / "log.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 4u);
    lines.resize(4);  // "session 2 over" too, when the board saw the close before the signal
    EXPECT_EQ(lines, (std::vector<std::string>{"fault begin refuse", "begin 55AA000602626567696E3A5F 4E4F0D0A",
                                               "session 1 over", "begin 55AA000602626567696E3A5F 4F4B0D0A"}));
}

TEST(VirtualBoardCommand, ExitsOnSigterm) {
    Child child = spawnCommand({});
    ASSERT_FALSE(readLine(child.out).empty());
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(waitExit(child), 0);
}

TEST(VirtualBoardCommand, RejectsBadOptions) {
    // The bad options are a missing count, a count that is not a number, and an unknown selector.
    for (const char* bad : {"data:1", "data:1:many", "dta:1:1"}) {
        Child child = spawnCommand({"--refuse", bad});
        EXPECT_NE(waitExit(child), 0) << bad;
    }
    // The bad fault rates are one given without --faults, one above 1, an unknown fault name, a
    // missing value, and a number with trailing text.
    const std::vector<std::vector<std::string>> badFaults = {
        {"--fault-rate", "refuse=0.5"},  // without --faults
        {"--faults", "1", "--fault-rate", "refuse=2"},
        {"--faults", "1", "--fault-rate", "flood=0.1"},
        {"--faults", "1", "--fault-rate", "refuse"},
        {"--faults", "1", "--fault-rate", "refuse=0.1x"},
    };
    for (const auto& args : badFaults) {
        Child child = spawnCommand(args);
        EXPECT_NE(waitExit(child), 0) << args.back();
    }
}

}  // namespace
