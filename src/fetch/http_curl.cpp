// libcurl's multi interface, polled a tenth of a second at a time, so that
// Ctrl-C and the stall timeout are heard between any two waits. libcurl
// takes proxies from http_proxy, https_proxy, ALL_PROXY and no_proxy itself
// (not HTTP_PROXY, which a CGI program's caller could set), and trusts the
// system's CA bundle unless --cacert names another.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "fetch/address.h"
#include "fetch/fetch_error.h"
#include "fetch/http.h"
#include "protocol/port.h"

namespace boardflash {

namespace {

struct EasyDone {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDone {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDone {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Seconds = std::chrono::duration<double>;
using Steady = std::chrono::steady_clock;

struct Transfer {
    const HttpGet* request = nullptr;
    const BodyPiece* piece = nullptr;
    std::uint64_t bytes = 0;
    Steady::time_point lastByte;
    bool tooLarge = false;
    std::exception_ptr failed;  // what the body's taker threw
};

size_t takeBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (transfer.bytes + n > transfer.request->maxBytes) {
        transfer.tooLarge = true;
        return 0;
    }
    try {
        (*transfer.piece)(reinterpret_cast<const std::uint8_t*>(data), n);
    } catch (...) {
        transfer.failed = std::current_exception();
        return 0;
    }
    transfer.bytes += n;
    transfer.lastByte = Steady::now();
    return n;
}

std::once_flag started;

void setup(CURL* easy, const HttpGet& request, curl_slist* headers, char* errorText, Transfer& transfer) {
    curl_easy_setopt(easy, CURLOPT_URL, request.address.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // From https on, never back to a plain connection.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, isPlainHttp(request.address) ? "http,https" : "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.redirects));
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, request.caFile.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectSeconds * 1000));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, takeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "boardflash");
}

FetchFault faultOf(CURLcode code) {
    switch (code) {
    case CURLE_HTTP_RETURNED_ERROR:
        return FetchFault::status;
    case CURLE_OPERATION_TIMEDOUT:
        return FetchFault::connectTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return FetchFault::certificate;
    case CURLE_TOO_MANY_REDIRECTS:
        return FetchFault::redirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return FetchFault::insecureRedirect;
    case CURLE_FILESIZE_EXCEEDED:
        return FetchFault::tooLarge;
    case CURLE_PARTIAL_FILE:
        return FetchFault::truncated;
    default:
        return FetchFault::network;
    }
}

}  // namespace

void httpGet(const HttpGet& request, const BodyPiece& piece, const BodyProgress& progress) {
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::unique_ptr<CURL, EasyDone> easy(curl_easy_init());
    const std::unique_ptr<CURLM, MultiDone> multi(curl_multi_init());
    if (!easy || !multi) {
        throw FetchError(FetchFault::network, request.address, "libcurl could not start a transfer");
    }
    std::unique_ptr<curl_slist, ListDone> headers;
    for (const std::string& line : request.headers) {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) {
            throw FetchError(FetchFault::headers, request.address, "out of memory for the request's headers");
        }
        static_cast<void>(headers.release());
        headers.reset(longer);
    }
    char errorText[CURL_ERROR_SIZE] = {};
    Transfer transfer{&request, &piece, 0, Steady::now(), false, {}};
    setup(easy.get(), request, headers.get(), errorText, transfer);
    curl_multi_add_handle(multi.get(), easy.get());
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy.get()};

    std::uint64_t told = 0;
    int running = 1;
    CURLcode result = CURLE_OK;
    while (true) {
        curl_multi_perform(multi.get(), &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
            }
        }
        if (running == 0) {
            break;
        }
        throwIfCancelled(request.cancel);
        if (Seconds(Steady::now() - transfer.lastByte).count() > request.stallSeconds) {
            throw FetchError(FetchFault::stalled, request.address,
                             "no byte came for " + std::to_string(static_cast<int>(request.stallSeconds + 0.5)) +
                                 " s after " + std::to_string(transfer.bytes) + " bytes");
        }
        if (transfer.bytes != told && progress) {
            told = transfer.bytes;
            curl_off_t length = -1;
            curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            progress(told, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
        }
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    if (transfer.failed) {
        std::rethrow_exception(transfer.failed);
    }
    throwIfCancelled(request.cancel);
    if (transfer.tooLarge) {
        result = CURLE_FILESIZE_EXCEEDED;
    }
    if (result != CURLE_OK) {
        const FetchFault fault = faultOf(result);
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        std::string why = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        if (fault == FetchFault::status) {
            why = "the server answered HTTP " + std::to_string(status);
        } else if (fault == FetchFault::insecureRedirect) {
            why = "the server sent the fetch on to an address other than https, which is refused (" + why + ")";
        } else if (fault == FetchFault::tooLarge) {
            why = "the image is larger than " + std::to_string(request.maxBytes) + " bytes, the most the size field takes";
        }
        throw FetchError(fault, request.address, why, fault == FetchFault::status ? static_cast<int>(status) : 0);
    }
    if (progress) {
        curl_off_t length = -1;
        curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        progress(transfer.bytes, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
    }
}

}  // namespace boardflash
