// One HTTP GET, its body handed over piece by piece as it arrives: libcurl on
// Linux (http_curl.cpp), WinHTTP on Windows (http_winhttp.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/cancel.h"

namespace boardflash {

struct HttpGet {
    std::string address;
    std::vector<std::string> headers;  // "Name: value" lines, sent with the request and never shown
    std::string caFile;                // a PEM file of trusted CAs in place of the system's; empty: the system's
    double connectSeconds = 20;
    double stallSeconds = 30;          // no byte for this long ends the fetch
    int redirects = 5;
    std::uint64_t maxBytes = 0;        // more ends the fetch (FetchFault::tooLarge)
    Cancel cancel;                     // heard within a tenth of a second
};

// Takes each piece of the body as it comes.
using BodyPiece = std::function<void(const std::uint8_t* data, std::size_t size)>;
// The bytes of the body so far, and its length where the server told it.
using BodyProgress = std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total)>;

// Fetches the address, following at most `redirects` redirects (an https
// address never to a plain http one), TLS verified against the trust store.
// Throws FetchError, or Interrupted once the cancel handle is requested.
// Proxies come from the environment as each platform has them.
void httpGet(const HttpGet& request, const BodyPiece& piece, const BodyProgress& progress);

}  // namespace boardflash
