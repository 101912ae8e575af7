// WinHTTP, part of Windows. Redirects are followed here, one hop at a time,
// so that each hop is checked: never from https to plain http, and with
// --cacert every server's certificate proven against that CA alone (WinHTTP
// itself trusts the Windows certificate store, which is used otherwise).
// Proxies: https_proxy / http_proxy and no_proxy from the environment when
// set, else the system's proxy settings. The calls block; a watcher thread
// closes the request when the cancel handle is requested, which ends any
// call in progress at once.
#include "os/win32_text.h"

#include <winhttp.h>
#include <wincrypt.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fetch/address.h"
#include "fetch/fetch_error.h"
#include "fetch/http.h"
#include "os/file.h"
#include "protocol/port.h"

namespace boardflash {

namespace {

struct CloseInternet {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, CloseInternet>;

struct CloseStore {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, CloseStore>;

struct FreeCert {
    void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, FreeCert>;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// "host1,.example.com" as WinHTTP's bypass list "host1;*.example.com".
std::wstring bypassList(const std::string& noProxy) {
    std::string list;
    std::size_t at = 0;
    while (at <= noProxy.size()) {
        const std::size_t comma = std::min(noProxy.find(',', at), noProxy.size());
        std::string entry = noProxy.substr(at, comma - at);
        entry.erase(0, entry.find_first_not_of(' '));
        entry.erase(entry.find_last_not_of(' ') + 1);
        if (!entry.empty()) {
            list += (list.empty() ? "" : ";") + (entry.front() == '.' ? "*" + entry : entry);
        }
        at = comma + 1;
    }
    return wideFromUtf8(list);
}

Internet openSession(const std::string& address) {
    std::string proxy = environment(isPlainHttp(address) ? "http_proxy" : "https_proxy");
    if (proxy.empty()) {
        proxy = environment(isPlainHttp(address) ? "HTTP_PROXY" : "HTTPS_PROXY");
    }
    if (const std::size_t scheme = proxy.find("://"); scheme != std::string::npos) {
        proxy = proxy.substr(scheme + 3);
    }
    while (!proxy.empty() && proxy.back() == '/') {
        proxy.pop_back();
    }
    HINTERNET session = nullptr;
    if (!proxy.empty()) {
        std::string noProxy = environment("no_proxy");
        if (noProxy.empty()) {
            noProxy = environment("NO_PROXY");
        }
        const std::wstring name = wideFromUtf8(proxy);
        const std::wstring bypass = bypassList(noProxy);
        session = WinHttpOpen(L"boardflash", WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                              bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0);
    } else {
        session = WinHttpOpen(L"boardflash", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
        if (session == nullptr) {  // before Windows 8.1
            session = WinHttpOpen(L"boardflash", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
        }
    }
    if (session == nullptr) {
        throw FetchError(FetchFault::network, address, osError("WinHTTP could not start", GetLastError()));
    }
    return Internet(session);
}

// The CA certificates of a PEM file, in a store of their own.
Store caStore(const std::string& path, const std::string& address) {
    std::string text;
    try {
        text = readRegularFile(path);
    } catch (const FileError& error) {
        throw FetchError(FetchFault::certificate, address, "the CA file " + path + ": " + error.what());
    }
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    int added = 0;
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        const std::size_t stop = text.find(end, at);
        if (stop == std::string::npos) {
            break;
        }
        const std::string pem = text.substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
            continue;
        }
        std::vector<BYTE> der(size);
        if (CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                 &size, nullptr, nullptr) &&
            CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_ALWAYS, nullptr)) {
            ++added;
        }
    }
    if (added == 0) {
        throw FetchError(FetchFault::certificate, address, "the CA file " + path + " holds no PEM certificate");
    }
    return store;
}

// The server's certificate proven against the CAs of --cacert alone, for its host name.
void proveServer(HINTERNET request, HCERTSTORE roots, const std::wstring& host, const std::string& address) {
    const CERT_CONTEXT* raw = nullptr;
    DWORD size = sizeof raw;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || raw == nullptr) {
        throw FetchError(FetchFault::certificate, address, "the server showed no certificate");
    }
    const Cert server(raw);
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine)) {
        throw FetchError(FetchFault::certificate, address, osError("cannot check the certificate", GetLastError()));
    }
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    const CERT_CHAIN_CONTEXT* chain = nullptr;
    const bool built = CertGetCertificateChain(engine, server.get(), nullptr, server->hCertStore, &chainPara, 0,
                                               nullptr, &chain);
    bool trusted = false;
    if (built && chain != nullptr) {
        HTTPSPolicyCallbackData https{};
        https.cbStruct = sizeof https;
        https.dwAuthType = AUTHTYPE_SERVER;
        https.pwszServerName = const_cast<wchar_t*>(host.c_str());
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &https;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        trusted = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
                  status.dwError == 0;
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateChainEngine(engine);
    if (!trusted) {
        throw FetchError(FetchFault::certificate, address,
                         "the server's certificate is not signed by the CA of --cacert for this host name");
    }
}

FetchFault faultOf(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
        return FetchFault::stalled;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return FetchFault::certificate;
    default:
        return FetchFault::network;
    }
}

// Ends every blocking call on the request once the cancel handle is requested.
class Watcher {
public:
    Watcher(const Cancel& cancel, HINTERNET request)
        : thread_([this, cancel, request] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!done_) {
                  if (cancelRequested(cancel)) {
                      cancelled_ = true;
                      WinHttpCloseHandle(request);
                      return;
                  }
                  wake_.wait_for(lock, std::chrono::milliseconds(50));
              }
          }) {}
    ~Watcher() { stop(); }
    // Returns true when the watcher closed the request.
    bool stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return cancelled_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool cancelled_ = false;
    std::thread thread_;
};

struct Hop {
    DWORD status = 0;
    std::wstring location;
    std::optional<std::uint64_t> length;
};

}  // namespace

void httpGet(const HttpGet& request, const BodyPiece& piece, const BodyProgress& progress) {
    const Internet session = openSession(request.address);
    const int connectMs = static_cast<int>(request.connectSeconds * 1000);
    const int stallMs = static_cast<int>(request.stallSeconds * 1000);
    WinHttpSetTimeouts(session.get(), connectMs, connectMs, stallMs, stallMs);
    Store roots;
    if (!request.caFile.empty()) {
        roots = caStore(request.caFile, request.address);
    }
    std::wstring headers;
    for (const std::string& line : request.headers) {
        headers += wideFromUtf8(line) + L"\r\n";
    }
    std::string address = request.address;
    for (int hop = 0;; ++hop) {
        throwIfCancelled(request.cancel);
        const std::wstring wide = wideFromUtf8(address);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) {
            throw FetchError(FetchFault::network, request.address, "not an address WinHTTP can read: " + address);
        }
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                                  std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
        const Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
        if (!connection) {
            throw FetchError(FetchFault::network, request.address, osError("cannot connect", GetLastError()));
        }
        HINTERNET raw = WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
        if (raw == nullptr) {
            throw FetchError(FetchFault::network, request.address, osError("cannot make the request", GetLastError()));
        }
        Watcher watcher(request.cancel, raw);
        // Closed by the watcher on Ctrl-C, else here.
        struct Owned {
            HINTERNET handle;
            Watcher& watcher;
            ~Owned() {
                if (!watcher.stop()) {
                    WinHttpCloseHandle(handle);
                }
            }
        } owned{raw, watcher};
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(raw, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
        if (secure && roots) {
            DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            WinHttpSetOption(raw, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
        }
        const auto failed = [&](const std::string& what) {
            const DWORD error = GetLastError();
            throwIfCancelled(request.cancel);
            throw FetchError(faultOf(error), request.address, osError(what, error));
        };
        if (!WinHttpSendRequest(raw, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                headers.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
            failed("cannot send the request");
        }
        if (!WinHttpReceiveResponse(raw, nullptr)) {
            failed("no answer");
        }
        if (secure && roots) {
            proveServer(raw, roots.get(), host, request.address);
        }
        Hop got;
        DWORD size = sizeof got.status;
        WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &got.status, &size, WINHTTP_NO_HEADER_INDEX);
        if (got.status == 301 || got.status == 302 || got.status == 303 || got.status == 307 || got.status == 308) {
            if (hop >= request.redirects) {
                throw FetchError(FetchFault::redirects, request.address,
                                 "more than " + std::to_string(request.redirects) + " redirects");
            }
            wchar_t location[4096];
            DWORD length = sizeof location;
            if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location, &length,
                                     WINHTTP_NO_HEADER_INDEX)) {
                throw FetchError(FetchFault::network, request.address, "a redirect without a Location header");
            }
            const std::string next =
                resolveAddress(address, utf8FromWide(location, length / sizeof(wchar_t)));
            if (!isPlainHttp(address) && !next.starts_with("https://") && !next.starts_with("HTTPS://")) {
                throw FetchError(FetchFault::insecureRedirect, request.address,
                                 "the server sent the fetch on to an address other than https, which is refused");
            }
            address = next;
            continue;
        }
        if (got.status >= 400) {
            throw FetchError(FetchFault::status, request.address,
                             "the server answered HTTP " + std::to_string(got.status), static_cast<int>(got.status));
        }
        wchar_t lengthText[32];
        DWORD lengthSize = sizeof lengthText;
        if (WinHttpQueryHeaders(raw, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, lengthText,
                                &lengthSize, WINHTTP_NO_HEADER_INDEX)) {
            got.length = std::wcstoull(lengthText, nullptr, 10);
            if (*got.length > request.maxBytes) {
                throw FetchError(FetchFault::tooLarge, request.address,
                                 "the image is larger than " + std::to_string(request.maxBytes) +
                                     " bytes, the most the size field takes");
            }
        }
        std::uint64_t bytes = 0;
        std::vector<std::uint8_t> buffer(1 << 16);
        for (;;) {
            DWORD read = 0;
            if (!WinHttpReadData(raw, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
                failed("the connection broke off after " + std::to_string(bytes) + " bytes");
            }
            if (read == 0) {
                break;
            }
            if (bytes + read > request.maxBytes) {
                throw FetchError(FetchFault::tooLarge, request.address,
                                 "the image is larger than " + std::to_string(request.maxBytes) +
                                     " bytes, the most the size field takes");
            }
            piece(buffer.data(), read);
            bytes += read;
            if (progress) {
                progress(bytes, got.length);
            }
        }
        if (got.length && bytes < *got.length) {
            throw FetchError(FetchFault::truncated, request.address,
                             "the body ended after " + std::to_string(bytes) + " of " + std::to_string(*got.length) +
                                 " bytes");
        }
        throwIfCancelled(request.cancel);
        return;
    }
}

}  // namespace boardflash
