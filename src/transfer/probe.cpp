/*
 * Checks whether a loader sits behind a port. loaderAnswers opens the port, sends the frame from
 * identifyFrame and judges one short read, turning every failure except an interruption into
 * false.
 */
#include "transfer/probe.h"

#include <algorithm>

#include "protocol/frame.h"

namespace boardflash {

namespace {

bool contains(const Bytes& got, const std::string& text) {
    return !text.empty() && std::search(got.begin(), got.end(), text.begin(), text.end()) != got.end();
}

}  // namespace

Bytes identifyFrame() {
    static const Bytes payload{'B', 'o', 'a', 'r', 'd'};
    return packet(payload, payload.size(), typeIdentify);
}

bool loaderAnswers(const UploadContext& context, const Text& port, const Text& baud, const std::string& boardName) {
    try {
        const Port serial = context.openPort(port, baud);
        // Stale bytes are dropped first so that leftovers are not taken for the answer.
        if (serial.discard) {
            serial.discard();
        }
        serial.write(identifyFrame());
        // Room for the name and two more bytes, and never less than the four of "NO\r\n"; a
        // three-letter name waits for 5.
        const std::size_t wanted = std::max<std::size_t>(boardName.size() + 2, 4);
        Bytes got = serial.read(wanted);
        // A second read only tops up a partial answer; an empty first read counts as no answer,
        // with no second wait.
        if (!got.empty() && got.size() < wanted) {
            const Bytes more = serial.read(wanted - got.size());
            got.insert(got.end(), more.begin(), more.end());
        }
        // contains is false for empty text, so an empty board name can match only the refusal.
        return contains(got, boardName) || contains(got, "NO\r\n");
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace boardflash
