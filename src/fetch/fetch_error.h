// Why an image could not be had from its web address, or was not the one
// wanted: plain data for the one place that puts failures into words.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace boardflash {

enum class FetchFault {
    status,            // the server answered with an HTTP error status (404, 500, ...)
    network,           // no connection, no name, the connection broke
    connectTimeout,    // no connection within the connect timeout
    stalled,           // no byte for the stall timeout
    certificate,       // the server's certificate was not trusted for its name
    redirects,         // more redirects than allowed
    insecureRedirect,  // an https address sent the fetch on to a plain http one
    tooLarge,          // more bytes than the size field takes
    truncated,         // the body ended before the length the server announced
    sizeMismatch,      // not the size the manifest gives
    plainWithoutDigest,// http:// with no SHA-256 to prove the bytes
    offline,           // --offline, and the image is not in the cache
    credentials,       // user name or password in the address
    headers,           // the header file or variable cannot be used
    file,              // the temporary file could not be written
};

// `source` is the address as given; `status` the HTTP status where there was
// one; what() the cause in words, never a header's value.
struct FetchError : std::runtime_error {
    FetchError(FetchFault kind, std::string address, const std::string& what, int httpStatus = 0)
        : std::runtime_error(what), fault(kind), source(std::move(address)), status(httpStatus) {}
    FetchFault fault;
    std::string source;
    int status;
};

// The image's SHA-256 is not the one asked for (--sha256, the plan, the manifest).
struct DigestMismatch : std::runtime_error {
    DigestMismatch(std::string image, std::string wanted, std::string found)
        : std::runtime_error("the image " + image + " has SHA-256 " + found + ", not " + wanted + " as asked"),
          source(std::move(image)), expected(std::move(wanted)), actual(std::move(found)) {}
    std::string source;
    std::string expected;
    std::string actual;
};

// The manifest cannot be read or used, or names no image for the board.
struct ManifestError : std::runtime_error {
    ManifestError(std::string where, const std::string& what)
        : std::runtime_error(where + ": " + what), manifest(std::move(where)) {}
    std::string manifest;
};

}  // namespace boardflash
