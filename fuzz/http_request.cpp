// Any bytes as what a browser sent the live page: a head that is complete,
// malformed, too large or not yet whole, never more; a complete one has an
// upper-case method, a path that begins with "/" and carries no query, and
// a lower-case host; and no head is complete once its bytes pass the limit.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "serve/http.h"

using namespace boardflash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const HeadRead read = readRequestHead(bytes);
    if (read.state != HeadState::complete) {
        FUZZ_CHECK(read.request.method.empty() && read.request.path.empty());
        FUZZ_CHECK(read.state != HeadState::incomplete || size <= requestHeadLimit);
        return 0;
    }
    FUZZ_CHECK(!read.request.method.empty());
    for (const char c : read.request.method) {
        FUZZ_CHECK(std::isupper(static_cast<unsigned char>(c)));
    }
    FUZZ_CHECK(!read.request.path.empty() && read.request.path.front() == '/');
    FUZZ_CHECK(read.request.path.find_first_of("?# ") == std::string::npos);
    for (const char c : read.request.host) {
        FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
    }
    // The same head with more bytes after it reads the same.
    std::string more(bytes);
    more += "GET /other HTTP/1.1\r\n\r\n";
    const HeadRead again = readRequestHead(more);
    FUZZ_CHECK(again.state == HeadState::complete && again.request.path == read.request.path &&
               again.request.method == read.request.method && again.request.host == read.request.host);
    return 0;
}
